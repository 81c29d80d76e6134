/*
 * Tests named mutexes: CheckOrCreateNamedMutex returns true when the name is already held and
 * otherwise takes it, and ReleaseNamedMutex returns true only when this process holds the name.
 * Holder forks a child that takes the mutex and stays alive until it is told to leave or is
 * killed, so holds across processes can be seen. Other tests check where the platform layer puts
 * the lock files under the sandbox root. They also check that probes take nothing, and that a link
 * or an unusable namespace folder never counts as another holder.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/process/held_mutexes.h"
#include "platform/named/mutex_file.h"
#include "tests/support/sandbox.h"

namespace {

// A forked process that takes the mutex, reports its result on a pipe and then waits for a byte
// (or its death) before leaving.
class Holder {
 public:
  // The up pipe carries the child's result to the parent, and the down pipe carries the byte that
  // lets the child leave.
  Holder(const std::string& name, bool global) {
    int up[2], down[2];
    EXPECT_EQ(pipe(up), 0);
    EXPECT_EQ(pipe(down), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(up[0]);
      close(down[1]);
      // The child reports whether the name was already held. It keeps whatever it took until it
      // exits.
      const char existed = base::CheckOrCreateNamedMutex(name, global) ? '1' : '0';
      if (write(up[1], &existed, 1) != 1) _exit(3);
      char c;
      // This blocks until the parent writes a byte or the pipe reaches end of file.
      if (read(down[0], &c, 1) < 0) _exit(4);
      _exit(0);
    }
    close(up[1]);
    close(down[0]);
    up_ = up[0];
    down_ = down[1];
    char c = 0;
    // The parent blocks here, so the constructor returns only once the child has taken the mutex
    // or found it held.
    EXPECT_EQ(read(up_, &c, 1), 1);
    existed_ = c == '1';
  }
  ~Holder() {
    // Finish comes before the descriptors are closed, so the child is told to leave and is reaped.
    // After Finish or Kill, pid_ is -1 and this call does nothing.
    Finish();
    close(up_);
    close(down_);
  }
  bool existed() const { return existed_; }
  void Finish() {
    // A non-positive pid_ means the child was already reaped or never forked.
    if (pid_ <= 0) return;
    char c = 'x';
    (void)!write(down_, &c, 1);
    Reap();
  }
  void Kill() {
    kill(pid_, SIGKILL);
    Reap();
  }

 private:
  // waitpid blocks until the child exits, and pid_ is then cleared so later calls skip it.
  void Reap() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  int up_ = -1;
  int down_ = -1;
  bool existed_ = false;
};

TEST(NamedMutex, FalseThenTrueInOneProcess) {
  // Within one process the first call takes the name (false) and the second finds it held (true).
  // The global flag names a separate namespace.
  EXPECT_FALSE(base::CheckOrCreateNamedMutex("KestrimInstaller.exe-2000", false));
  EXPECT_TRUE(base::CheckOrCreateNamedMutex("KestrimInstaller.exe-2000", false));
  EXPECT_FALSE(base::CheckOrCreateNamedMutex("KestrimInstaller.exe-2000", true)) << "other namespace";
  EXPECT_TRUE(base::ReleaseNamedMutex("KestrimInstaller.exe-2000", false));
  // A second release fails because nothing is held any more.
  EXPECT_FALSE(base::ReleaseNamedMutex("KestrimInstaller.exe-2000", false));
  EXPECT_FALSE(base::ReleaseNamedMutex("never-created", true));
  EXPECT_FALSE(base::CheckOrCreateNamedMutex("KestrimInstaller.exe-2000", false)) << "free again";
}

TEST(NamedMutex, HeldAcrossProcessesAndFreedOnRelease) {
  {
    Holder holder("installing", true);
    ASSERT_FALSE(holder.existed());
    EXPECT_TRUE(base::CheckOrCreateNamedMutex("installing", true));
    // A process that does not hold the name cannot release it, and the holder keeps it.
    EXPECT_FALSE(base::ReleaseNamedMutex("installing", true)) << "not ours to release";
    holder.Finish();
  }
  // Once the holder has left, the name is free and this process takes it, so the next Holder
  // reports it as already held.
  EXPECT_FALSE(base::CheckOrCreateNamedMutex("installing", true));
  Holder second("installing", true);
  EXPECT_TRUE(second.existed());
}

TEST(NamedMutex, HolderKilledFreesIt) {
  Holder holder("single", false);
  ASSERT_FALSE(holder.existed());
  // The probe reports held while the child lives. After SIGKILL and reaping, the hold is gone with
  // the process.
  EXPECT_EQ(platform::ProbeNamedMutex("single"), platform::MutexProbe::kHeld);
  holder.Kill();
  EXPECT_EQ(platform::ProbeNamedMutex("single"), platform::MutexProbe::kFree);
  EXPECT_FALSE(base::CheckOrCreateNamedMutex("single", false));
}

TEST(NamedMutex, ProbingTakesNothing) {
  // ProbeNamedMutex takes the namespace as a "Global\\" prefix, while CheckOrCreateNamedMutex
  // takes it as a flag.
  EXPECT_EQ(platform::ProbeNamedMutex("Global\\probe"), platform::MutexProbe::kFree);
  ASSERT_TRUE(base::CheckOrCreateNamedMutex("probe", true) == false);
  ASSERT_TRUE(base::ReleaseNamedMutex("probe", true));
  // Repeated probes leave the name free, so the Holder below takes it afresh.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(platform::ProbeNamedMutex("Global\\probe"), platform::MutexProbe::kFree);
  Holder holder("probe", true);
  EXPECT_FALSE(holder.existed()) << "a probe left the mutex taken";
}

TEST(NamedMutex, NamesStayInsideTheirNamespace) {
  const auto root = testing_support::SandboxRootOfTest();
  // Names land in run/global or run/local under the sandbox root. A slash, a leading dot and a
  // space are escaped, so "../x" stays one entry inside run/local.
  EXPECT_EQ(platform::NamedMutexPath("Global\\KestrimInstaller.exe-1"), root / "run/global/KestrimInstaller.exe-1");
  EXPECT_EQ(platform::NamedMutexPath("Local\\a"), root / "run/local/a");
  EXPECT_EQ(platform::NamedMutexPath("../x"), root / "run/local/%2E.%2Fx");
  EXPECT_EQ(platform::NamedMutexPath("a/b c"), root / "run/local/a%2Fb%20c");
  EXPECT_FALSE(base::CheckOrCreateNamedMutex("../escape", false));
  EXPECT_TRUE(std::filesystem::exists(root / "run/local/%2E.%2Fescape"));
  EXPECT_FALSE(std::filesystem::exists(root / "run/escape"));
  // The global lock file gets no group or other write bits.
  ASSERT_FALSE(base::CheckOrCreateNamedMutex("perm", true));
  const auto perms = std::filesystem::status(root / "run/global/perm").permissions();
  EXPECT_EQ(perms & (std::filesystem::perms::group_write | std::filesystem::perms::others_write),
            std::filesystem::perms::none) << "others may probe a global mutex but never hold it";
}

TEST(NamedMutex, LinkInPlaceOfLockFileIsRefused) {
  const auto root = testing_support::SandboxRootOfTest();
  std::filesystem::create_directories(root / "run/local");
  // A symlink stands where the lock file belongs. The call must not report a holder, must not
  // create the link's target, and has nothing to release.
  std::filesystem::create_symlink(root / "target", root / "run/local/linked");
  EXPECT_FALSE(base::CheckOrCreateNamedMutex("linked", false)) << "only a held lock means another instance";
  EXPECT_FALSE(std::filesystem::exists(root / "target"));
  EXPECT_FALSE(base::ReleaseNamedMutex("linked", false)) << "nothing was held";
}

// A run whose lock file cannot be made is not "another installer": it goes on (and logs why).
TEST(NamedMutex, UnusableNamespaceCountsAsCreated) {
  const auto root = testing_support::SandboxRootOfTest();
  std::filesystem::create_directories(root / "run");
  { std::ofstream blocker(root / "run/global"); }  // a file where the namespace folder belongs
  EXPECT_FALSE(base::CheckOrCreateNamedMutex("KestrimInstaller.exe", true));
  // The name is still free, so a repeated call again reports no holder.
  EXPECT_FALSE(base::CheckOrCreateNamedMutex("KestrimInstaller.exe", true)) << "still not held by anyone";
  EXPECT_FALSE(base::ReleaseNamedMutex("KestrimInstaller.exe", true));
}

}  // namespace
