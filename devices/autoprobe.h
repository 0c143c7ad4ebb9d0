// The kernel's drivers_autoprobe switch (/sys/bus/usb/drivers_autoprobe):
// with AutoAttachToKernel off the server saves it at start, keeps it at 0 so
// new devices stay free of kernel drivers, and writes the saved value back
// at exit. Clients switch it with MSG_AUTOPROBE_OFF (87) and MSG_AUTOPROBE_ON
// (88), which are not answered.
//
// The start-up step and the restore run on the main thread; the handlers on
// any dispatch thread, without a lock: each call reads, compares, writes and
// closes on its own, and the last write wins.
#pragma once

#include "core/mutex.h"

namespace kestrun {

// 1 when the switch holds value afterwards (it already did, or the write
// went through), 0 on failure (logged). Only the first character is read;
// the character is written without a newline.
[[nodiscard]] int setDriversAutoprobe(char value);

// The value the switch had at start, kept by its owner (the Server) until
// the restore at exit.
class SavedAutoprobe {
  public:
    SavedAutoprobe() = default;
    SavedAutoprobe(const SavedAutoprobe&) = delete;
    SavedAutoprobe& operator=(const SavedAutoprobe&) = delete;

    // The start-up step: saves the switch's first character and sets it to
    // '0'. false (logged) when the switch cannot be read or switched off: the
    // start fails.
    [[nodiscard]] bool saveAndDisableDriversAutoprobe() EXCLUDES(mu_);

    // Writes the saved value back whenever one was saved at start, whatever
    // AutoAttachToKernel reads by now (a custom event may have changed it). 1
    // done or nothing saved, 0 failed (logged). Forgets the saved value.
    int restoreDriversAutoprobe() EXCLUDES(mu_);

  private:
    Mutex mu_;
    char savedAutoprobeValue_ GUARDED_BY(mu_) = 0;
    bool autoprobeSaved_ GUARDED_BY(mu_) = false;
};

// Handlers of types 87 and 88.
void handleAutoprobeOffRequest();
void handleAutoprobeOnRequest();

}  // namespace kestrun
