#include "counters.h"
#include "notify.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// A service manager whose socket takes a notification only while room is
// set, and what it took.
bool room = true;
std::vector<std::string> told;

bool take_if_room(const char *text)
{
    if (!room)
        return false;
    told.emplace_back(text);
    return true;
}

TEST(Notify, ReadyIsToldOnceThereIsRoomAndADroppedStatusIsToldLater)
{
    notify_send_hook = take_if_room;
    counts = {};
    room = false;
    notify_ready(1000);
    EXPECT_TRUE(told.empty());
    EXPECT_EQ(notify_wait_ms(1500), 500);
    // Still full: READY=1 waits, whatever the counts.
    notify_status(2000);
    room = true;
    counts.requests = 2;
    notify_status(2500);  // within a second of the last try
    EXPECT_TRUE(told.empty());
    notify_status(3000);
    EXPECT_EQ(told, (std::vector<std::string>{
                        "READY=1\nSTATUS=2 requests, 0 replies, 0 unknown, 0 log lines lost"}));
    EXPECT_EQ(notify_wait_ms(3000), -1);

    // A status that finds no room is dropped, and the counts it would have
    // told go with the next one.
    told.clear();
    room = false;
    counts.requests = 3;
    notify_status(4000);
    room = true;
    notify_status(4500);
    EXPECT_TRUE(told.empty());
    EXPECT_EQ(notify_wait_ms(4500), 500);
    notify_status(5000);
    EXPECT_EQ(told, (std::vector<std::string>{
                        "STATUS=3 requests, 0 replies, 0 unknown, 0 log lines lost"}));
    notify_send_hook = platform_notify_send;
}

TEST(Notify, TheSendGoesToAnAbstractNameAndNeverWaitsForAFullSocket)
{
    std::string name = "@corvane-notify-test-" + std::to_string(getpid());
    int manager = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(manager, 0);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    std::memcpy(where.sun_path + 1, name.data() + 1, name.size() - 1);
    ASSERT_EQ(bind(manager, reinterpret_cast<sockaddr *>(&where),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
              0);
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    ASSERT_TRUE(platform_notify_send("STATUS=one"));
    char got[64];
    ssize_t n = recv(manager, got, sizeof got, MSG_DONTWAIT);
    if (n < 0)
        GTEST_SKIP() << "built without systemd support";
    EXPECT_EQ(std::string(got, static_cast<std::size_t>(n)), "STATUS=one");
    // Nobody reads: the socket fills, and the send says so at once.
    EXPECT_EXIT(
        {
            alarm(5);
            for (int i = 0; i < 100000; i++)
                if (!platform_notify_send("STATUS=more"))
                    std::exit(0);
            std::exit(2);
        },
        testing::ExitedWithCode(0), "");
    unsetenv("NOTIFY_SOCKET");
    close(manager);
}

}  // namespace
