// modeapply: sets the modes and owners recorded in /.gitpermissions on the
// root file system again. Takes no arguments.
#include "tools/modeapply/modeapply.h"

int main() {
    kestrun::modeapply::Logger log;
    return kestrun::modeapply::runModeapply("/", log);
}
