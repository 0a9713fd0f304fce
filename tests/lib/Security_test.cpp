// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <grp.h>
#include <openssl/evp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "SecureMemory.h"
#include "Security.h"

using namespace keyfern;

namespace {

// Opens a sealed buffer under the session key; nothing in the program does this,
// but it proves the seal is the real AEAD construction.
bool openSealed(const ProtectedBuffer& pb, Bytes& plain) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const std::size_t n = pb.encryptedData.size() - 16;
  plain.assign(n, 0);
  int len = 0, fin = 0;
  Bytes tag(pb.encryptedData.end() - 16, pb.encryptedData.end());
  return EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
         EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, sessionKey().data(), pb.nonce.data()) == 1 &&
         EVP_DecryptUpdate(ctx.get(), plain.data(), &len, pb.encryptedData.data(), static_cast<int>(n)) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &fin) == 1;
}

// Runs fn in a forked child (hardening must not touch the test process) and
// returns its exit code, or -1 when it did not exit normally.
template <typename F>
int inChild(F fn) {
  const pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

TEST(SessionKey, IsDrawnOnceAndStable) {
  const auto& a = sessionKey();
  const auto& b = sessionKey();
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_FALSE(std::all_of(a.begin(), a.end(), [](std::uint8_t x) { return x == 0; }));
}

TEST(ProtectedBuffer, SizesAndFreshNonces) {
  for (std::size_t n : {1u, 16u, 1000u}) {
    const Bytes plain(n, 0x5a);
    Result<ProtectedBuffer> a = NewProtectedBuffer(plain);
    Result<ProtectedBuffer> b = NewProtectedBuffer(plain);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->encryptedData.size(), n + 16);
    EXPECT_EQ(a->nonce.size(), 12u);
    EXPECT_NE(a->nonce, b->nonce);
    EXPECT_NE(a->encryptedData, b->encryptedData);
    EXPECT_EQ(plain, Bytes(n, 0x5a)) << "the plaintext is left to its owner";
    Bytes opened;
    ASSERT_TRUE(openSealed(*a, opened));
    EXPECT_EQ(opened, plain);
  }
  Result<ProtectedBuffer> empty = NewProtectedBuffer({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->encryptedData.empty());
  EXPECT_TRUE(empty->nonce.empty());
}

TEST(ProtectedBuffer, TamperedSealDoesNotOpen) {
  Result<ProtectedBuffer> pb = NewProtectedBuffer(ToBytes("hunter2"));
  ASSERT_TRUE(pb);
  pb->encryptedData[0] ^= 1;
  Bytes opened;
  EXPECT_FALSE(openSealed(*pb, opened));
}

TEST(Burn, ZeroesInPlace) {
  Bytes b = ToBytes("correct horse battery staple");
  const auto* data = b.data();
  Burn(b);
  EXPECT_EQ(b.size(), 28u);
  EXPECT_EQ(b.data(), data);
  EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; }));

  Bytes none;
  Burn(none);
  EXPECT_TRUE(none.empty());
  Burn(nullptr, 0);

  std::string s = "secret";
  char* chars = s.data();
  BurnString(s);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(std::string(chars, 6), std::string(6, '\0'));

  std::string t = "secret";
  ClearString(t);
  EXPECT_TRUE(t.empty());
}

TEST(InsecurePermsError, RecognisedThroughWrapping) {
  Error e = Error::Wrap("failed to load identity", Error::InsecurePerms("/home/u/.config/keyfern_pq_key.txt"));
  EXPECT_EQ(e.Message(), "failed to load identity: insecure file permissions on /home/u/.config/keyfern_pq_key.txt");
  Error found = e.Find(ErrorKind::InsecurePerms);
  ASSERT_TRUE(found);
  EXPECT_EQ(found.Path(), "/home/u/.config/keyfern_pq_key.txt");
  EXPECT_FALSE(Error::Wrap("x", Error::New("insecure file permissions on /k")).Is(ErrorKind::InsecurePerms));
}

TEST(Hardening, DisableDumpsLeavesNoCoreAndNoDumpableFlag) {
  const int code = inChild([] {
    if (DisableDumps() != 0) return 1;
    struct rlimit lim{};
    if (getrlimit(RLIMIT_CORE, &lim) != 0 || lim.rlim_cur != 0 || lim.rlim_max != 0) return 2;
    if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) return 3;
    // The hard limit cannot be raised again.
    struct rlimit up{1024, 1024};
    if (setrlimit(RLIMIT_CORE, &up) == 0) return 4;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST(Hardening, ContinuesSilentlyWhenMemoryCannotBeLocked) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int code = inChild([&] {
    close(fds[0]);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    struct rlimit none{0, 0};
    setrlimit(RLIMIT_MEMLOCK, &none);
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return 9;
    if (LockMemory() == 0) return 1;
    HardenProcess();
    struct rlimit lim{};
    getrlimit(RLIMIT_CORE, &lim);
    return lim.rlim_max == 0 ? 0 : 2;
  });
  close(fds[1]);
  std::string said;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) said.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(said, "");
}

// ---- Locked memory for secret buffers ----

namespace {

constexpr const char* kChildEnv = "KEYFERN_SECMEM_CHILD";

// Runs this test again in a fresh program as the user nobody, with the locked-memory limit
// given (8 MiB is what an ordinary user gets), and collects its output.
int runAsNobody(rlim_t memlock, std::string& said) {
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return -2;
  self[len] = 0;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  int fds[2];
  if (pipe(fds) != 0) return -2;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    struct rlimit lim{memlock, memlock};
    setrlimit(RLIMIT_MEMLOCK, &lim);
    setenv(kChildEnv, "1", 1);
    execl("/usr/bin/setpriv", "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", self,
          filter.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) said.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A field of /proc/self/status in kB ("VmLck"), or -1.
long statusKb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The VmFlags of the mapping that holds p ("rd wr mr mw me lo dd ..."), from /proc/self/smaps.
std::string mappingFlags(const void* p) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream in("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    unsigned long lo = 0, hi = 0;
    char dash = 0;
    if (std::sscanf(line.c_str(), "%lx%c%lx ", &lo, &dash, &hi) == 3 && dash == '-') {
      inside = at >= lo && at < hi;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line.substr(8) + " ";
    }
  }
  return {};
}

}  // namespace

TEST(SecureMemory, AnOrdinaryUserGetsLockedPagesLeftOutOfDumps) {
  if (std::getenv(kChildEnv)) {
    ASSERT_NE(geteuid(), 0u);
    // Locking the whole process is beyond an ordinary user's limit.
    EXPECT_NE(LockMemory(), 0);
    EXPECT_EQ(statusKb("VmLck"), 0);
    LockedBytes small(100, 0x5a);
    LockedBytes large(20000, 0x5a);
    const long locked = statusKb("VmLck");
    EXPECT_GE(locked, 64 + 20);  // a run of small blocks and the large block's pages
    for (const void* p : {static_cast<const void*>(small.data()), static_cast<const void*>(large.data())}) {
      const std::string flags = mappingFlags(p);
      EXPECT_NE(flags.find(" lo "), std::string::npos) << flags;  // locked
      EXPECT_NE(flags.find(" dd "), std::string::npos) << flags;  // not dumped
    }
    const SecureMemoryStatus st = SecureMemoryState();
    EXPECT_FALSE(st.lockRefused);
    EXPECT_GE(st.lockedBytes, (64u + 20u) * 1024u);
    EXPECT_EQ(st.lockLimit, 8u << 20);
    // A released large block gives its locked pages back.
    large = LockedBytes();
    EXPECT_LT(statusKb("VmLck"), locked);
    return;
  }
  ASSERT_EQ(geteuid(), 0u) << "the test switches to the user nobody, which needs root";
  std::string said;
  EXPECT_EQ(runAsNobody(8 << 20, said), 0) << said;
  EXPECT_EQ(said.find("memory lock refused"), std::string::npos) << said;
}

TEST(SecureMemory, BeyondTheLimitItStillServesAndSaysSoOnce) {
  if (std::getenv(kChildEnv)) {
    std::vector<LockedBytes> blocks;
    for (int i = 0; i < 8; ++i) blocks.emplace_back(100 << 10, static_cast<std::uint8_t>(i));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(blocks[static_cast<std::size_t>(i)].back(), i);
    const SecureMemoryStatus st = SecureMemoryState();
    EXPECT_TRUE(st.lockRefused);
    EXPECT_LE(st.lockedBytes, 256u << 10);
    EXPECT_GE(st.mappedBytes, 800u << 10);
    EXPECT_LE(statusKb("VmLck"), 256);
    return;
  }
  ASSERT_EQ(geteuid(), 0u) << "the test switches to the user nobody, which needs root";
  std::string said;
  EXPECT_EQ(runAsNobody(256 << 10, said), 0) << said;
  std::istringstream lines(said);
  std::string line;
  int refusals = 0;
  while (std::getline(lines, line)) {
    if (line.find("level=WARN msg=\"memory lock refused") != std::string::npos) {
      ++refusals;
      EXPECT_NE(line.find("limit=262144"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(refusals, 1) << said;
}

TEST(SecureMemory, ReleasedBlocksAreZeroed) {
  // Small blocks stay mapped in the allocator's runs after release, so they can be looked at.
  for (std::size_t size : {std::size_t{1}, std::size_t{100}, std::size_t{4096}}) {
    SCOPED_TRACE(size);
    auto* p = static_cast<std::uint8_t*>(SecureAlloc(size));
    std::fill(p, p + size, 0xa5);
    SecureFree(p, size);
    // The first word links the free block; the rest must be zero.
    EXPECT_TRUE(std::all_of(p + std::min<std::size_t>(size, 8), p + size, [](std::uint8_t b) { return b == 0; }));
    void* again = SecureAlloc(size);
    EXPECT_EQ(again, p);  // the same block serves the next request of its size
    SecureFree(again, size);
  }
}
