// SPDX-License-Identifier: GPL-3.0-or-later
// ML-KEM's secret-dependent work under valgrind's memcheck: the secrets are marked
// undefined, so any branch or memory index that depends on them is reported.
#include <gtest/gtest.h>
#include <valgrind/memcheck.h>

#include <cstdlib>

#include "PqVectors.h"
#include "age/MLKEM768.h"

using keyfern::Bytes;
using keyfern::age::MLKEM768;
using namespace keyfern::test;

namespace {

void Secret(Bytes& b, std::size_t from, std::size_t n) { VALGRIND_MAKE_MEM_UNDEFINED(b.data() + from, n); }
void Declassify(Bytes& b) { VALGRIND_MAKE_MEM_DEFINED(b.data(), b.size()); }

// The operations, run inside valgrind by the test below.
void RunTaintedOperations() {
  auto kp = MLKEM768::KeyFromSeed(Bytes(64, 0x21));
  ASSERT_TRUE(kp.ok());

  Bytes m(32, 0x42);
  Secret(m, 0, m.size());
  auto enc = MLKEM768::EncapsulateDerand(kp->encapsulationKey, m);
  ASSERT_TRUE(enc.ok());
  Bytes c = enc->ciphertext, k = enc->sharedSecret;
  Declassify(c);
  Declassify(k);

  // dk = s (1152) || ek (1184) || H(ek) (32) || z (32): s and z are secret.
  Bytes dk = kp->decapsulationKey;
  Secret(dk, 0, 1152);
  Secret(dk, 2368, 32);
  auto good = MLKEM768::Decapsulate(dk, c);
  Bytes tampered = c;
  tampered[100] ^= 1;
  auto rejected = MLKEM768::Decapsulate(dk, tampered);
  ASSERT_TRUE(good.ok() && rejected.ok());
  Declassify(*good);
  Declassify(*rejected);
  EXPECT_EQ(*good, k);
  EXPECT_NE(*rejected, k);
}

TEST(ConstantTime, MlkemSecretsSteerNoBranchOrAddress) {
  if (std::getenv("KEYFERN_CT_INNER")) {
    RunTaintedOperations();
    return;
  }
  ASSERT_TRUE(HaveTool("valgrind")) << "valgrind is required for this test";
  std::string out;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const int rc = keyfern::test::Run("KEYFERN_CT_INNER=1 valgrind -q --error-exitcode=3 '" + self +
                                        "' --gtest_filter=ConstantTime.MlkemSecretsSteerNoBranchOrAddress 2>&1",
                                    &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out.find("depends on uninitialised"), std::string::npos) << out;
  EXPECT_EQ(out.find("Use of uninitialised"), std::string::npos) << out;
}

}  // namespace
