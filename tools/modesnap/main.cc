// modesnap: records the modes and owners of the git-tracked root file system
// in /.gitpermissions. Takes no arguments.
#include "tools/modesnap/modesnap.h"

int main() {
    kestrun::modesnap::Logger log;
    return kestrun::modesnap::runModesnap("/", log);
}
