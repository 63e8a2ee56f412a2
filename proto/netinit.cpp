// Network use count: the library's only state of its own.
#include "bvproto.h"
#include "net.h"

namespace {
// A plain integer by design: the programs call init and shutdown from their one thread.
int use_count = 0;
}  // namespace

extern "C" BVPROTO_API int BVCALL bv_net_init(void) {
    if (use_count > 0) {
        ++use_count;
        return 1;
    }
    if (!net_platform_start()) return 0;
    use_count = 1;
    return 1;
}

extern "C" BVPROTO_API int BVCALL bv_net_shutdown(void) {
    if (use_count <= 0) return use_count;
    --use_count;
    if (use_count > 0) return use_count;
    return net_platform_stop();
}
