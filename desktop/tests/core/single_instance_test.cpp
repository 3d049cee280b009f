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

// A restart lets go of the folder and the bus name before the new copy starts, which then holds
// both instead of handing over to the program on its way out.
TEST(SingleInstance, released_claim_leaves_folder_and_bus_name_to_the_next_start) {
  testing::TempHome home;
  const auto data = home.path() / "data" / "quenda";
  const std::string identifier = "br.com.halvert.quenda.relaunch";
  auto first = InstanceClaim::claim(identifier, data);
  ASSERT_EQ(first->outcome(), InstanceClaim::Outcome::Holder);

  first->release();
  const auto next = InstanceClaim::claim(identifier, data);
  EXPECT_EQ(next->outcome(), InstanceClaim::Outcome::Holder);
  EXPECT_EQ(testing::read_file(data / "quenda.lock"), std::to_string(::getpid()) + "\n");

  // The bus name moved with it: a start on the folder now reaches the new holder.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  GVariant* owner = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", instance_bus_name(identifier, data).c_str()), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  ASSERT_NE(owner, nullptr);
  gboolean owned = FALSE;
  g_variant_get(owner, "(b)", &owned);
  EXPECT_TRUE(owned);
  g_variant_unref(owner);
  g_object_unref(bus);
}

}  // namespace
}  // namespace quenda
