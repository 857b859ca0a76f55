// What the program's services carry from start-up on.
#include "app/program_services.h"

#include <gtest/gtest.h>

#include "capture/file_identity_relink.h"

namespace kelvo {
namespace {

TEST(ProgramServices, CarryTheCapturesRelinkOfRenamedFiles) {
  auto services = make_program_services(nullptr, true);
  EXPECT_NE(services->find<capture::FileIdentityRelink>(), nullptr);
}

}  // namespace
}  // namespace kelvo
