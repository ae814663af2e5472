#include "platform/single_instance.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "test_support.h"

namespace ritmora {
namespace {

// flock locks belong to the open file description, so a second open in the same process
// conflicts just as a second process would; a child process checks the real case.
TEST(SingleInstance, SecondLockFailsWhileTheFirstIsHeld) {
    test::TempDir dir;
    InstanceLock first = _acquire_single_instance_lock(dir.path());
    ASSERT_EQ(first.check, InstanceCheck::Acquired);
    ASSERT_TRUE(first.guard);
    EXPECT_EQ(_acquire_single_instance_lock(dir.path()).check, InstanceCheck::AlreadyRunning);

    pid_t pid = fork();
    if (pid == 0) _exit(_acquire_single_instance_lock(dir.path()).check == InstanceCheck::AlreadyRunning ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    first.guard.reset();
    InstanceLock again = _acquire_single_instance_lock(dir.path());
    EXPECT_EQ(again.check, InstanceCheck::Acquired) << "a released lock can be taken again";
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "ritmora.lock")) << "the file is never deleted";
}

TEST(SingleInstance, UnopenableLockFileCountsAsRunningInstance) {
    test::TempDir dir;
    // A directory in the lock file's place cannot be opened for writing, even by root.
    std::filesystem::create_directory(dir.path() / "ritmora.lock");
    EXPECT_EQ(_acquire_single_instance_lock(dir.path()).check, InstanceCheck::AlreadyRunning);
}

TEST(SingleInstance, WarningTextHasOneLineOnThisSystem) {
    EXPECT_STREQ(already_running_text(), "Ritmora is already running.");
}

}  // namespace
}  // namespace ritmora
