// The one logger. Every thread logs through it; one lock serialises writers,
// so lines never interleave. Levels are syslog's numbers.
#pragma once

#include <sys/socket.h>
#include <syslog.h>

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrun {

#define KESTRUN_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

void logMessage(int level, const char* format, va_list args) KESTRUN_PRINTF(2, 0);
void logWithLevel(int level, const char* format, ...) KESTRUN_PRINTF(2, 3);
void logError(const char* format, ...) KESTRUN_PRINTF(1, 2);
void logWarning(const char* format, ...) KESTRUN_PRINTF(1, 2);
void logInfo(const char* format, ...) KESTRUN_PRINTF(1, 2);
void logDebug(const char* format, ...) KESTRUN_PRINTF(1, 2);

// A warning that a peer can make the server repeat as fast as it sends (the
// refusal of its requests, a failing accept): logged once an interval, the
// line after a gap saying how many were left out.
constexpr std::chrono::seconds kRepeatedWarningInterval{10};

// One such warning's state; the caller guards it.
class RepeatedReport {
  public:
    // true when this occurrence is to be logged, with *leftOut the number
    // that were not since the last one logged.
    bool admit(std::chrono::steady_clock::time_point now, unsigned* leftOut);
    // The last one logged is an interval old: the next is logged whatever
    // this state holds, so it may go (with a count no line will carry).
    bool stale(std::chrono::steady_clock::time_point now) const;
    // Occurrences not logged since the last one that was.
    unsigned leftOut() const { return leftOut_; }

  private:
    std::chrono::steady_clock::time_point last_;
    bool reported_ = false;
    unsigned leftOut_ = 0;
};

// Who repeats a warning: each source's warnings of one kind (one format) are
// limited on their own, so one client's flood never hides another's lines. A
// client is its address, not its connection: a connection attributed to its
// peer (attributeConnection) repeats as that peer, so reconnecting starts no
// new run.
struct RepeatSource {
    enum class Kind : uint8_t { kConnection, kPeer, kDevice };
    Kind kind;
    uint64_t value;
};
inline RepeatSource connectionSource(uint32_t connectionId) {
    return {RepeatSource::Kind::kConnection, connectionId};
}
// A peer by its whole address (one host each, however a LAN numbers its
// hosts); an IPv4-mapped IPv6 address as its IPv4 address.
RepeatSource peerSource(const sockaddr* peer);
inline RepeatSource deviceSource(uint32_t deviceAddress) {
    return {RepeatSource::Kind::kDevice, deviceAddress};
}

// From now until forgetConnection, connectionSource(connectionId) repeats as
// client (the connection's peer; a connection given itself stays its own).
void attributeConnection(uint32_t connectionId, RepeatSource client);
void forgetConnection(uint32_t connectionId);

// The repeated messages of one log, one entry per source and format. The
// entries are kept in the order they were last logged, so the ones whose
// interval has passed are at the front and go from there, each once: no call
// scans the table. Past kCapacity entries the one logged longest ago goes
// early (its source's next line is then logged, never hidden behind another
// source's); that takes more sources repeating within one interval than a
// server has connections. The caller guards it.
class RepeatedReports {
  public:
    static constexpr size_t kCapacity = 16384;

    // A run that ended with lines left out: its last line, and how many were
    // left out (that one included).
    struct Ended {
        int level;
        const char* format;
        std::string text;
        unsigned leftOut;
    };

    // true when text (the formatted message of format) is to be logged now,
    // with *leftOut the number of its pair left out since its last line.
    // Runs that ended meanwhile are added to *ended.
    bool admit(int level, RepeatSource source, const char* format, const char* text,
               std::chrono::steady_clock::time_point now, unsigned* leftOut,
               std::vector<Ended>* ended);
    void clear();
    size_t size() const { return byAge_.size(); }

  private:
    struct Key {
        RepeatSource::Kind kind;
        uint64_t value;
        const char* format;
        bool operator==(const Key& o) const {
            return kind == o.kind && value == o.value && format == o.format;
        }
    };
    struct KeyHash {
        size_t operator()(const Key& k) const;
    };
    struct Entry {
        Key key;
        int level;
        RepeatedReport report;
        std::string lastLeftOut;  // the last line not logged, while there is one
    };
    using Order = std::list<Entry>;

    void dropStale(std::chrono::steady_clock::time_point now, std::vector<Ended>* ended);
    void drop(Order::iterator entry, std::vector<Ended>* ended);

    Order byAge_;  // least recently logged first
    std::unordered_map<Key, Order::iterator, KeyHash> index_;
};

// What every source together writes of one format: sources are many (a host
// opens connections from as many addresses as it holds), so each format's
// lines are also limited across all of them, to kLinesPerInterval an
// interval. The lines past that are counted; once the interval is over, one
// line gives the last of them with the count of the others. So no flood, of
// whatever shape, adds more than a few lines of each kind an interval. The
// caller guards it.
class RepeatedFormats {
  public:
    static constexpr unsigned kLinesPerInterval = 5;

    // An interval that ended with lines left out: the last, and the number
    // of occurrences left out (that one included).
    using Ended = RepeatedReports::Ended;

    // true when a line of format (text, standing for occurrences
    // occurrences: the count it carries and itself) is to be written now;
    // otherwise its occurrences are counted as left out. Intervals that ended
    // meanwhile, of any format, are added to *ended.
    bool admit(int level, const char* format, const char* text, unsigned occurrences,
               std::chrono::steady_clock::time_point now, std::vector<Ended>* ended);
    void clear();
    size_t size() const { return byStart_.size(); }

  private:
    struct Interval {
        const char* format;
        int level;
        std::chrono::steady_clock::time_point start;
        unsigned written = 0;
        unsigned leftOut = 0;
        std::string lastLeftOut;
    };
    using Order = std::list<Interval>;

    Order byStart_;  // oldest interval first
    std::unordered_map<const char*, Order::iterator> index_;
};

// logWithLevel for a message a source can repeat, limited as above for each
// pair of source and format, and for each format across sources. format must
// outlive the process (a literal): it is part of the key. When a source's run
// ends (nothing logged for it for an interval), the last line left out is
// logged with the count of the others at the next repeated message of any
// source; when a format's interval ends with lines left out, one line says so
// then too.
void logRepeated(int level, RepeatSource source, const char* format, ...) KESTRUN_PRINTF(3, 4);
// logRepeated at warning level from a connection.
void logRepeatedWarning(uint32_t source, const char* format, ...) KESTRUN_PRINTF(2, 3);

// The log file chosen with -r: stdout, stderr or a stream opened for
// appending (the logger takes ownership of the latter). NULL: syslog, or the
// QNAP log tool on that platform.
void setLogFile(FILE* stream);
// Closes syslog and the log file at exit.
void closeLog();

// For the fatal-signal handler: writes text to the log without waiting for the
// logger's lock (a faulting thread may hold it), falling back to write(2).
void logCrashText(const char* text);

}  // namespace kestrun
