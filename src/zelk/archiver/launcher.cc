#include "zelk/archiver/launcher.h"

#include <openssl/crypto.h>

#include <csignal>
#include <cstdlib>

#include "zelk/archiver/main.h"
#include "zelk/fuse_impl.h"
#include "zelk/helpers/sysinfo.h"

namespace zelk {

int launcher_main(int argc, char** argv, bool with_fuse, const std::function<void(Archiver&)>& register_extra) {
  setenv("ZELK_SELFTEST", "disabled", 0);
  // A closed pipe shows up as EPIPE on the write, which the stream wrappers handle.
  signal(SIGPIPE, SIG_IGN);
  // A key derivation abandoned for a signal may still run while the process exits: OpenSSL
  // must not tear its state down under it (the process ends moments later anyway).
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  (void)with_fuse;  // the full program registered its binding before calling
  set_sysinfo_fuse_report(fuse_impl_report);
  set_selftest_step([](LazyLogger&) {});
  return zelk_main(argc, argv, register_extra);
}

}  // namespace zelk
