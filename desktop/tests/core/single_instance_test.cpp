// One program per data folder: the bus name it is known by, and a start that finds the folder's
// lock held by another process.
#include "core/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "lib/fd.h"
#include "support/temp_home.h"

namespace quenda {
namespace {

TEST(SingleInstance, bus_name_is_invalid_or_shared_by_two_folders) {
  const std::string one = instance_bus_name("br.com.halvert.quenda", "/home/ana/.local/share/br.com.halvert.quenda");
  const std::string two = instance_bus_name("br.com.halvert.quenda", "/home/bia/.local/share/br.com.halvert.quenda");
  EXPECT_TRUE(one.starts_with("br.com.halvert.quenda.f")) << one;
  EXPECT_NE(one, two);
  EXPECT_EQ(one, instance_bus_name("br.com.halvert.quenda", "/home/ana/.local/share/br.com.halvert.quenda"));
  for (const char* identifier : {"br.com.halvert.quenda", "app.9lives", "weird id!.x", "", "a..b"}) {
    const std::string name = instance_bus_name(identifier, "/dados");
    EXPECT_TRUE(g_application_id_is_valid(name.c_str())) << identifier << " -> " << name;
  }
}

TEST(SingleInstance, start_on_a_folder_another_process_holds_runs_anyway) {
  testing::TempHome home;
  const auto data = home.path() / "data" / "quenda";
  testing::write_file(data / "quenda.lock", "4242\n");

  // Another holder: a lock on its own open file, as a second process has it.
  Fd holder(::open((data / "quenda.lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(holder);
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  const auto second = InstanceClaim::claim("br.com.halvert.quenda.test", data);
  // Without a bus to ask the holder through, the start still gives way.
  EXPECT_NE(second->outcome(), InstanceClaim::Outcome::Holder);
  if (second->outcome() == InstanceClaim::Outcome::Unreachable) {
    EXPECT_EQ(second->holder_pid(), 4242);
  }

  holder = Fd();
  const auto first = InstanceClaim::claim("br.com.halvert.quenda.test2", data);
  EXPECT_EQ(first->outcome(), InstanceClaim::Outcome::Holder);
  EXPECT_EQ(testing::read_file(data / "quenda.lock"), std::to_string(::getpid()) + "\n");
  // While it holds the folder, nobody else takes the lock.
  Fd again(::open((data / "quenda.lock").c_str(), O_RDWR | O_CLOEXEC));
  EXPECT_NE(::flock(again.get(), LOCK_EX | LOCK_NB), 0);
}

}  // namespace
}  // namespace quenda
