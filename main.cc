// kestrund's process frame: every start-up step and every shutdown step, in
// the order that later steps depend on (the logger before anything logs, the
// configuration before any setting is read, the serial number before the
// services announce it, the device lists before the hot-plug threads fill
// them). Steps of the subsystems run through the Server
// (server/server.h), which puts them together.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/client_id_map.h"
#include "core/command_line.h"
#include "core/log.h"
#include "core/notify.h"
#include "core/platform.h"
#include "core/process.h"
#include "core/property_store.h"
#include "core/serial_number.h"
#include "core/settings.h"
#include "core/settings_table.h"
#include "core/sysroot.h"
#include "core/thread.h"
#include "server/server.h"

using namespace kestrun;

namespace {

enum ExitCode : int {
    kExitDone = 0,
    kExitConfig = 1,
    kExitPermission = 2,
    kExitStartFailed = 5,
    kExitCommandLine = 6,
    kExitDaemon = 7,
    kExitSignals = 8,
    kExitInitFailed = 9,
};

#ifdef KESTRUND_TESTROOT
// Test build only (the kestrund_testroot target, never installed): the
// process tests point it at a fixture tree and steer a few moments.
void testRootHook() {
    if (const char* root = getenv("KESTRUND_TEST_SYSROOT")) setSysRootForTesting(root);
}
void testConfigHook() {
    if (const char* pair = getenv("KESTRUND_TEST_SET")) {
        const char* eq = strchr(pair, '=');
        if (eq != nullptr) (void)setProperty(std::string_view(pair, eq - pair), eq + 1);
    }
}
void testStartupHook() {
    if (getenv("KESTRUND_TEST_PAUSE_IN_STARTUP") != nullptr) raise(SIGSTOP);
}
#else
void testRootHook() {}
void testConfigHook() {}
void testStartupHook() {}
#endif

ServerState serverState = SERVER_STARTING;
std::atomic<bool> configWriteStop{false};
Thread configWriteThread;

void logBanner() {
    logInfo(">>> Starting %s v%u.%u.%u (Built: %s, %s)<<<", "Kestrune USB Server", 4u, 7u, 8u,
            __DATE__, __TIME__);
}

void reportSignalFailure(const char* name) {
    int err = errno;
    fprintf(stderr, "Error %d setting %s, %s", err, name, strerror(err));
    if (isReadyNas())
        notifyServiceManager(0, "STATUS=Sighandler installation failed\nERRNO=%u", 5u);
}

// Step 6. 1 when every handler is in place.
int installSignalHandlers() {
    if (installSignalHandler(SIGTERM, onStopSignal) != 0) {
        reportSignalFailure("SIGTERM");
        return 0;
    }
    struct sigaction interrupt {};
    interrupt.sa_handler = onStopSignal;
    sigemptyset(&interrupt.sa_mask);
    interrupt.sa_flags = 0;
    if (sigaction(SIGINT, &interrupt, nullptr) != 0) {
        reportSignalFailure("SIGINT");
        return 0;
    }
    installSignalHandler(SIGILL, fatalSignalHandler);
    installSignalHandler(SIGBUS, fatalSignalHandler);
    if (installSignalHandler(SIGSEGV, fatalSignalHandler) != 0) {
        reportSignalFailure("SIGSEGV");
        return 0;
    }
    if (installSignalHandler(SIGABRT, fatalSignalHandler) != 0) {
        reportSignalFailure("SIGABRT");
        return 0;
    }
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
        reportSignalFailure("SIGPIPE");
        return 0;
    }
    // Blocked before the first thread exists, so that every thread inherits
    // the mask and only main's wait takes a stop signal: none is lost, also
    // one that arrives during start-up.
    blockStopSignals();
    return 1;
}

int failDaemon(const char* format) {
    int err = errno;
    fprintf(stderr, format, err, strerror(err));
    if (isReadyNas()) notifyServiceManager(0, "STATUS=Daemon failed to start\nERRNO=%u", 10u);
    return 0;
}

// Step 7. Returns 1 in the daemon child, 0 on failure; the parent exits here.
int daemonise() {
    fflush(nullptr);  // nothing buffered may be written twice
    pid_t pid = fork();
    if (pid < 0) return failDaemon("Error %d creating daemon (pid), %s\n");
    if (pid > 0) _exit(kExitDone);
    // config.ini and the files the server creates are not for everyone to write.
    umask(022);
    if (setsid() < 0)
        return failDaemon("Error %d, setting sid, failed to continue daemon execution, %s\n");
    if (chdir("/") != 0) return failDaemon("Error %d setting working path in daemon, %s\n");
    static const struct {
        int flags;
        const char* name;
    } kStdio[] = {{O_RDONLY, "stdin"}, {O_WRONLY, "stdout"}, {O_RDWR, "stderr"}};
    for (int fd = 0; fd < 3; ++fd) close(fd);
    for (const auto& s : kStdio) {
        // Not close-on-exec: these are the standard streams event scripts inherit.
        if (open("/dev/null", s.flags) < 0) {  // NOLINT(android-cloexec-open)
            int err = errno;
            logError("Error %d reopening %s while daemonising, %s", err, s.name, strerror(err));
            if (isReadyNas())
                notifyServiceManager(0, "STATUS=Daemon failed to start\nERRNO=%u", 10u);
            return 0;
        }
    }
    return 1;
}

void logThreadFailure(const char* name, int result) {
    logError("Failed to create %s due to error %d (%s)", name, -result, strerror(-result));
}

// Step 9.
void readTlsSettings(ServerSettings& s) {
    loadSettings(SettingStep::kTls, propertyStore(), s);
}

// Step 11, after a serial number was found.
void initialiseServer(Server& server, ServerSettings& s) {
    loadSettings(SettingStep::kInitialise, propertyStore(), s);
    server.createNicknameLock();
    loadSettings(SettingStep::kZeroCopy, propertyStore(), s);
    server.fillMessageHandlerTable();
    server.loadDeviceNicknames();
    server.createBindUnbindQueue();
    loadSettings(SettingStep::kClientIdMap, propertyStore(), s);
    parseClientIdMap(s.clientIdMap ? s.clientIdMap->c_str() : nullptr, &clientIdMap());
    int started = server.startBindUnbindProcessingThread();
    if (started != 0) {
        logThreadFailure("bindUnbindProcessingThread", started);
        logError("Failed to initialize NetworkServer");
        fputs("Failed to initialize NetworkServer", stderr);
        serverState = SERVER_FAILED;
        return;
    }
    server.createServices(s.tls());
    server.createConnectionList();
    server.initServices();
    loadSettings(SettingStep::kServices, propertyStore(), s);
    serverState = SERVER_INITIALISED;
}

// The device manager, the URB size limits and the transfer threads: 0 when
// all threads run, else the failed result.
int startDeviceAndTransferThreads(Server& server, ServerSettings& s) {
    int result = server.startDeviceManager();
    if (result != 0) {
        logThreadFailure("deviceManagerThread", result);
        return result;
    }
    server.initUrbSizeLimits();
    loadSettings(SettingStep::kTransfer, propertyStore(), s);
    if ((result = server.startCancelPendingThread()) != 0) {
        logThreadFailure("cancelPendingThread", result);
        return result;
    }
    if ((result = server.startZeroCopyReaperThread()) != 0) {
        logThreadFailure("zeroCopyReaperThread", result);
        return result;
    }
    return 0;
}

// Hot-plug lists, monitor, enumeration and consumer: 0, or the failed thread
// start's result.
int startHotplug(Server& server, ServerSettings& s) {
    loadSettings(SettingStep::kHotplug, propertyStore(), s);
    server.createHotplugLists();
    int result = server.startHotplugMonitorThread();
    if (result != 0) {
        logThreadFailure("hotplugMonitorThread", result);
        return result;
    }
    server.enumerateDevices();
    if ((result = server.startHotplugProcessingThread()) != 0) {
        logThreadFailure("hotplugProcessingThread", result);
        return result;
    }
    return 0;
}

// Undoes the autoprobe switch and the device and transfer threads when
// start-up fails before the services run.
void stopEarlyStart(Server& server) {
    server.restoreDriversAutoprobe();
    server.stopBindUnbindProcessingThread();
    server.stopDeviceManager();
    server.stopTransferThreads();
}

// The orderly shutdown, after a start-up that reached the services.
void shutdownServer(Server& server, const ServerSettings& s) {
    server.stopHotplugMonitorThread();
    server.releaseClaimedHubs();
    server.removeCreatedDeviceNodes();
    server.stopHotplugProcessingThread();
    if (s.useAvahi) server.stopAdvertisement();
    uint16_t id;
    while (server.connectionCount() > 0 && server.firstConnectionId(&id)) {
        server.removeConnectionSync(id, "server shutdown");
    }
    server.stopServices();
    // Bind/unbind before the DeviceManager thread, so that no request waits
    // on a work item no thread will take; the transfer threads after every
    // device is unmanaged, so the cancel queue outlives every device worker.
    server.stopBindUnbindProcessingThread();
    server.stopDeviceManager();
    server.stopTransferThreads();
    server.restoreDriversAutoprobe();
}

void commonCleanUp(Server& server) {
    server.destroyNicknameLock();
    server.freeNicknameList();
    freeClientIdMap();
    server.stopBindUnbindProcessingThread();
    server.destroyConnectionList();
    server.destroyServices();
    mutableServerSettings() = defaultServerSettings();
}

// Final steps; configLoaded is false for the exits before the configuration
// was loaded (the command line's own answers, a configuration that failed).
int finish(int exitCode, bool configLoaded) {
    if (configLoaded) {
        if (configWriteThread.joinable()) {
            configWriteStop = true;
            propertyStore().wakeWaiters();
            configWriteThread.join();
        }
        propertyStore().writeBackIfDirty();
        propertyStore().clear();
    }
    logInfo(">>> Shutdown <<<");
    closeLog();
    return exitCode;
}

int runServer(int argc, char** argv) {
    // The logger's and the id counter's mutexes are constant-initialised.
    testRootHook();
    // Platform facts and the command line.
    detectPlatform();
    int parsed = parseCommandLine(argc, argv);
    logBanner();
    if (parsed == kParseExitSuccess) return finish(kExitDone, false);
    if (parsed == kParseBadCommandLine) return finish(kExitCommandLine, false);
    const CommandLineOptions& options = commandLineOptions();
    if (options.exitAfterStart) return finish(kExitDone, false);

    // The configuration.
    if (propertyStore().loadConfig(
            options.configPath.empty() ? nullptr : options.configPath.c_str(), true) == 0) {
        fputs("Failed to load configuration", stderr);
        return finish(kExitConfig, false);
    }
    testConfigHook();

    // usbfs needs root on this platform.
    if (usbfsNeedsPrivilege() == 1 && geteuid() != 0) {
        fputs("Permission denied, did you run with sudo?\n", stderr);
        if (isReadyNas()) notifyServiceManager(0, "STATUS=Permission denied\nERRNO=%u", 1u);
        return finish(kExitPermission, true);
    }

    // Signals, then the daemon fork.
    if (installSignalHandlers() == 0) return finish(kExitSignals, true);
    if (options.runAsDaemon && daemonise() == 0) return finish(kExitDaemon, true);

    // The server, its settings and its serial number. A server whose
    // detached work was given up at exit is not destroyed: that work may
    // still reach any of its parts until the process ends.
    struct ServerOwner {
        std::unique_ptr<Server> server = std::make_unique<Server>();
        ~ServerOwner() {
            if (server->detachedWorkGivenUp()) (void)server.release();
        }
    } owner;
    Server& server = *owner.server;
    ServerSettings& settings = mutableServerSettings();
    serverState = SERVER_STARTING;
    readTlsSettings(settings);
    settings.serialNumber = loadSerialNumber();
    if (settings.serialNumber.empty()) {
        logError("Failed to load serial number");
        fputs("Failed to load serial number", stderr);
        serverState = SERVER_FAILED;
    } else {
        initialiseServer(server, settings);
    }
    if (serverState != SERVER_INITIALISED) {
        if (isReadyNas())
            notifyServiceManager(0, "STATUS=Server failed to inintialize\nERRNO=%u", 5u);
        commonCleanUp(server);
        return finish(kExitInitFailed, true);
    }

    // Kernel drivers kept off new devices unless they may attach.
    if (!readBoolSetting(*findSetting("AutoAttachToKernel"), propertyStore()) &&
        platformInfo().canSwitchAutoprobe && server.saveAndDisableDriversAutoprobe() == 0) {
        serverState = SERVER_FAILED;
        if (isReadyNas()) notifyServiceManager(0, "STATUS=Server failed to start\nERRNO=%u", 5u);
        commonCleanUp(server);
        return finish(kExitStartFailed, true);
    }

    // Device and transfer threads: a long-lived thread that cannot start
    // fails the start-up.
    if (startDeviceAndTransferThreads(server, settings) != 0) {
        stopEarlyStart(server);
        serverState = SERVER_FAILED;
        if (isReadyNas())
            notifyServiceManager(0, "STATUS=Server failed to inintialize\nERRNO=%u", 5u);
        commonCleanUp(server);
        return finish(kExitInitFailed, true);
    }
    testStartupHook();

    // The services open and start; the advertisement.
    if (server.openServices(&settings.listenPort) == 0) {
        server.releaseServices();
        logError("Error starting server");
        stopEarlyStart(server);
        serverState = SERVER_FAILED;
        if (isReadyNas()) notifyServiceManager(0, "STATUS=Server failed to start\nERRNO=%u", 5u);
        commonCleanUp(server);
        return finish(kExitStartFailed, true);
    }
    server.startServices();
    loadSettings(SettingStep::kAdvertisement, propertyStore(), settings);
    if (settings.useAvahi) server.startAdvertisement();

    // Hot-plug and the configuration writer. From here a failure stops what
    // runs, through the shutdown.
    int exitCode = kExitDone;
    if (startHotplug(server, settings) == 0) {
        int started = configWriteThread.start(
            "configWrite", [] { propertyStore().configWriteThread(configWriteStop); });
        if (started != 0) {
            logThreadFailure("configWriteThread", started);
            exitCode = kExitStartFailed;
        }
    } else {
        exitCode = kExitStartFailed;
    }
    serverState = SERVER_RUNNING;
    if (exitCode == kExitDone) {
        if (isReadyNas()) {
            notifyServiceManager(0, "STATUS=Successfully started\nREADY=1\nMAINPID=%lu",
                                 static_cast<unsigned long>(getpid()));
        }
        // Running until a stop signal.
        if (!options.runAsDaemon) {
            fputs("Kestrune USB Server is running...press CTRL-C to stop\n", stdout);
            fflush(stdout);
        }
        waitForStopSignal();
        if (!options.runAsDaemon) {
            fputs("Stopping...\n", stdout);
            fflush(stdout);
        }
    } else if (isReadyNas()) {
        notifyServiceManager(0, "STATUS=Server failed to start\nERRNO=%u", 5u);
    }

    shutdownServer(server, settings);
    serverState = exitCode == kExitDone ? SERVER_STOPPED : SERVER_FAILED;
    commonCleanUp(server);
    return finish(exitCode, true);
}

}  // namespace

int main(int argc, char** argv) {
    return runServer(argc, argv);
}
