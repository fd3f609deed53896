// The control socket's requests, a JSON line in and a JSON line out, with
// no socket: errors for what is no request, host-get by each key, the
// counters, a check that leaves the served table as it was, reload and the
// unknown clients.
#include "control.h"
#include "counters.h"
#include "fixtures.h"
#include "readfile.h"
#include "request.h"
#include "scrape.h"
#include "unknown.h"
#include "wire.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>

using json = nlohmann::json;

namespace {

// alpha takes the fields of .common through tc=, while beta stands alone. The reader counts three
// entries here but two hosts, since .common is only a template. The quotes around the value of rp=
// keep the colon in /srv/a:b from ending the field.
const char served_table[] =
    ".common:sm=255.255.255.0:bf=/boot/pxelinux.0:ds=10.0.0.1, 10.0.0.2:\n"
    "alpha:tc=.common:ht=ethernet:ha=0800200159C3:ip=10.0.0.5:T150=\"ab\":rp=\"/srv/a:b\":hn:\n"
    "beta:ht=1:ha=08.00.20.AA.BB.CC:ip=10.0.0.6:\n";

json ask(const std::string &line, bool *malformed = nullptr)
{
    const std::string answer = control_reply(line, malformed);
    EXPECT_EQ(answer.find('\n'), std::string::npos) << answer;
    // With exceptions turned off, an answer that is no JSON becomes a discarded value, and the
    // object check below reports it along with the text.
    const json reply = json::parse(answer, nullptr, false);
    EXPECT_TRUE(reply.is_object()) << answer;
    return reply;
}

class ControlTest : public testing::Test {
protected:
    void SetUp() override { load(served_table); }
    // The table and the list of unknown clients belong to the process, not to the fixture, so both
    // are emptied for the next test.
    void TearDown() override
    {
        clear_database();
        forget_unknown_clients();
    }
};

TEST_F(ControlTest, WhatIsNoRequestGetsAnErrorObject)
{
    struct {
        const char *line;
        bool malformed;
        const char *error;
    } const cases[] = {
        {"not json", true, "malformed request"},
        {"{\"request\": \"counters\"", true, "malformed request"},
        {"[\"counters\"]", true, "malformed request"},
        {"{}", true, "no \"request\""},
        {"{\"request\": 7}", true, "no \"request\""},
        {"{\"request\": \"shutdown\"}", false, "unknown request \"shutdown\""},
        {"{\"request\": \"host-get\"}", false, "needs a key"},
        {"{\"request\": \"host-get\", \"key\": 5}", false, "needs a key"},
        {"{\"request\": \"host-get\", \"key\": \"nobody\"}", false, "no entry for \"nobody\""},
        {"{\"request\": \"unknown-clients\", \"limit\": -1}", false, "limit must be"},
        {"{\"request\": \"check\", \"text\": [1]}", false, "needs the text"},
        {"{\"request\": \"host-put\"}", false, "needs an entry"},
        {"{\"request\": \"host-put\", \"entry\": \"x/y:ip=1.2.3.4:\"}", false, "can not name a host file"},
        {"{\"request\": \"host-delete\", \"name\": \"x\"}", false, "no host file for \"x\""},
        // Octets that are no UTF-8 come back replaced, never as a failure.
        {"{\"request\": \"\xff\xfe\"}", true, "malformed"},
    };
    for (const auto &c : cases) {
        // Starts as the opposite of what is expected, so the test passes only if control_reply
        // writes the flag in both cases. The flag is for a line that is no request at all; a known
        // request that fails, or an unknown request name, makes it false.
        bool malformed = !c.malformed;
        const json reply = ask(c.line, &malformed);
        EXPECT_EQ(reply.value("ok", true), false) << c.line;
        EXPECT_EQ(malformed, c.malformed) << c.line;
        EXPECT_NE(reply.value("error", "").find(c.error), std::string::npos)
            << c.line << " -> " << reply.dump();
    }
}

// Hardware addresses are found in the colon, dash and bare spellings, though the table writes
// beta's with dots; the reply says in "by" which kind of key matched.
TEST_F(ControlTest, HostGetFindsAnEntryByEachKeyWithEveryField)
{
    struct {
        const char *key;
        const char *by;
        const char *name;
    } const cases[] = {
        {"alpha", "name", "alpha"},
        {"08:00:20:01:59:c3", "hw", "alpha"},
        {"0800200159C3", "hw", "alpha"},
        {"08-00-20-aa-bb-cc", "hw", "beta"},
        {"10.0.0.6", "ip", "beta"},
    };
    for (const auto &c : cases) {
        const json reply =
            ask(json({{"request", "host-get"}, {"key", c.key}}).dump());
        ASSERT_TRUE(reply.value("ok", false)) << c.key << " " << reply.dump();
        EXPECT_EQ(reply["by"], c.by) << c.key;
        EXPECT_EQ(reply["host"]["name"], c.name) << c.key;
    }
    const json alpha = ask(R"({"request": "host-get", "key": "alpha"})")["host"];
    // The fields as the dump writes them: those of the template too, ha= as
    // its own field beside ht=, a bare switch as true, quotes kept.
    const json expected = {{"bf", "/boot/pxelinux.0"}, {"ds", "10.0.0.1, 10.0.0.2"},
                           {"hn", true},  {"ht", "1"}, {"ha", "08.00.20.01.59.C3"},
                           {"ip", "10.0.0.5"},  {"sm", "255.255.255.0"},
                           {"rp", "\"/srv/a:b\""}, {"T150", "61.62.00"}};
    // T150 was given as the text "ab" and comes back as octets in hex, 61.62 and the 00 that ends
    // the string; ht=ethernet comes back as 1. The comparison is of whole objects, so an extra
    // field fails as a missing one does.
    EXPECT_EQ(alpha["fields"], expected) << alpha.dump();
    // The entry as one line that the reader takes back as the same entry.
    const std::string line = alpha["entry"];
    EXPECT_EQ(line.rfind("alpha:", 0), 0u) << line;
    // load empties the database first, so .common is gone and the entry must carry the template's
    // fields itself. The second lookup goes by address, which shows that ip= was read back as
    // well.
    load(line + "\n");
    const json again = ask(R"({"request": "host-get", "key": "10.0.0.5"})")["host"];
    EXPECT_EQ(again["fields"], expected) << line;
}

TEST_F(ControlTest, CountersAreTheCounterLinesNumbers)
{
    // counts is shared by the whole process, so it is saved here and put back before the first
    // assertion, which may leave the test early.
    const server_counts before = counts;
    counts.requests = 12;
    counts.acks = 3;
    counts.bootp_replies = 4;
    counts.parked = 2;
    const json reply = ask(R"({"request": "counters"})");
    char line[counter_line_size];
    format_counter_line(line, counts);
    counts = before;
    ASSERT_TRUE(reply.value("ok", false));
    EXPECT_EQ(reply["line"], line);
    EXPECT_EQ(reply["counters"]["requests"], 12);
    // A sum: the 3 acks and 4 BOOTP replies set above make 7.
    EXPECT_EQ(reply["counters"]["replies"], 7);
    EXPECT_EQ(reply["counters"]["held_for_a_name"], 2);
    EXPECT_EQ(reply["counters"].size(), std::size(counter_rows) + 1);
}

TEST_F(ControlTest, CheckGivesTheReadersReportsAndLeavesTheServedTable)
{
    const std::string text = "good:ht=1:ha=020000000001:ip=10.1.0.1:\n"
                             "# a comment\n"
                             "bad:ht=1:ha=020000000002:ip=10.1.0.299:\n"
                             "again:ht=1:ha=020000000001:ip=10.1.0.3:\n"
                             "odd:ht=1:ha=020000000004:ip=10.1.0.4:sm=255.0.255.0:\n";
    const json reply = ask(json({{"request", "check"}, {"text", text}}).dump());
    EXPECT_FALSE(reply.value("ok", true)) << reply.dump(1);
    EXPECT_EQ(reply["error"], "refused");
    EXPECT_EQ(reply["refused"], 1) << reply.dump(1);
    EXPECT_EQ(reply["duplicates"], 1) << reply.dump(1);
    bool refusal_on_3 = false, duplicate_on_4 = false;
    for (const json &report : reply["reports"]) {
        refusal_on_3 |= report["kind"] == "refusal" && report["line"] == 3;
        duplicate_on_4 |= report["kind"] == "duplicate" && report["line"] == 4;
    }
    EXPECT_TRUE(refusal_on_3) << reply.dump(1);
    EXPECT_TRUE(duplicate_on_4) << reply.dump(1);
    // Nothing of the text is served, and all that was is.
    EXPECT_FALSE(ask(R"({"request": "host-get", "key": "good"})").value("ok", true));
    EXPECT_TRUE(ask(R"({"request": "host-get", "key": "beta"})").value("ok", false));

    const json clean = ask(json({{"request", "check"}, {"text", served_table}}).dump());
    EXPECT_TRUE(clean.value("ok", false)) << clean.dump(1);
    EXPECT_EQ(clean["entries"], 3);
    EXPECT_EQ(clean["hosts"], 2);
    EXPECT_TRUE(ask(R"({"request": "check", "text": ""})").value("ok", false));
}

int reloads_asked = 0;
void count_reload()
{
    reloads_asked++;
}

TEST_F(ControlTest, ReloadAsksTheServersReload)
{
    control_reload_hook = nullptr;
    EXPECT_FALSE(ask(R"({"request": "reload"})").value("ok", true));
    control_reload_hook = count_reload;
    const json reply = ask(R"({"request": "reload"})");
    control_reload_hook = nullptr;
    EXPECT_EQ(reloads_asked, 1);
    EXPECT_TRUE(reply.value("ok", false));
    // count_reload loads nothing, so these are the numbers of the table from SetUp.
    EXPECT_EQ(reply["entries"], 3);
    EXPECT_EQ(reply["hosts"], 2);
}

TEST_F(ControlTest, UnknownClientsNewestFirstUpToTheLimit)
{
    alignas(8) std::uint8_t buffer[request_buffer_size] = {};
    for (std::uint8_t n = 1; n <= 3; n++) {
        std::memset(buffer, 0, sizeof buffer);
        auto *message = reinterpret_cast<bootp_msg *>(buffer);
        message->op = BOOTREQUEST;
        message->htype = 1;
        message->hlen = 6;
        const std::uint8_t mac[6] = {0x02, 0, 0, 0, 0, n};
        std::memcpy(message->chaddr, mac, sizeof mac);
        std::memcpy(message->vend, vm_rfc1048, sizeof vm_rfc1048);
        // Option 93 (architecture 7) and a host name that needs escaping.
        const std::uint8_t options[] = {93, 2, 0, 7, 12, 3, 'a', '\n', 'b', 255};
        // Written right after the four octets of the magic. With no option 53 among them, the
        // client is expected to be listed as "bootp" below.
        std::memcpy(message->vend + 4, options, sizeof options);
        checked_request request{};
        ASSERT_EQ(make_request(buffer, bootp_msg_size, sockaddr_in{}, 0, &request), 0);
        // Times of 1000, 2000 and 3000 rise with n, so the client whose address ends in 03 is the
        // newest.
        note_unknown_client(request, 1000 * n);
    }
    const json reply = ask(R"({"request": "unknown-clients", "limit": 2})");
    ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    // The count is of the clients known, not of those listed under the limit.
    EXPECT_EQ(reply["count"], 3);
    ASSERT_EQ(reply["clients"].size(), 2u);
    EXPECT_EQ(reply["clients"][0]["hw"], "02:00:00:00:00:03");
    EXPECT_EQ(reply["clients"][1]["hw"], "02:00:00:00:00:02");
    EXPECT_EQ(reply["clients"][0]["arch"], 7);
    EXPECT_EQ(reply["clients"][0]["protocol"], "bootp");
    EXPECT_EQ(reply["clients"][0]["said"]["host name"], "a\\012b");
    const std::string record = reply["clients"][0]["record"];
    EXPECT_NE(record.find("ha=020000000003"), std::string::npos) << record;
    EXPECT_EQ(ask(R"({"request": "unknown-clients"})")["clients"].size(), 3u);
}

}  // namespace

namespace {

// Under socket activation a Unix stream socket beside the datagram socket
// is the control socket, served as it is.
int passed_control_child()
{
    // Made away from 3 and 4 first, which they may be given otherwise.
    const int unix_listener = fcntl(socket(AF_UNIX, SOCK_STREAM, 0), F_DUPFD, 100);
    const std::string path = temp_file_with("") + ".sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (bind(unix_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0 ||
        listen(unix_listener, 4) < 0)
        return 2;
    // F_DUPFD gives the lowest free descriptor from 100 up, so neither socket can sit on 3 or 4
    // when dup2 fills those.
    const int udp = fcntl(socket(AF_INET, SOCK_DGRAM, 0), F_DUPFD, 100);
    if (udp < 0 || dup2(udp, 3) != 3 || dup2(unix_listener, 4) != 4)
        return 3;
    close(udp);
    close(unix_listener);
    // Socket activation hands descriptors over from 3 upwards, and LISTEN_PID must name the
    // process meant to take them, so it is set in the child itself.
    setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    setenv("LISTEN_FDS", "2", 1);
    take_passed_sockets();
    if (passed_control_listener() != 4)
        return 4;
    set_control_path("");
    start_control(passed_control_listener());
    const int client = socket(AF_UNIX, SOCK_STREAM, 0);
    // The kernel completes this from the listen backlog, before anything accepts, so one process
    // can be client and server in turn.
    if (connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0)
        return 5;
    const char ask[] = "{\"request\": \"counters\"}\n";
    if (write(client, ask, sizeof ask - 1) != static_cast<ssize_t>(sizeof ask - 1))
        return 6;
    std::string reply;
    // Gives up after 100 waits of at most 20 ms, about 2 seconds, so a server that does not answer
    // fails the test rather than hanging it.
    for (int round = 0; round < 100 && reply.find('\n') == std::string::npos; round++) {
        fd_set readers, writers;
        // Both sets and the timeout are made anew in each round, because select overwrites them.
        FD_ZERO(&readers);
        FD_ZERO(&writers);
        int max_fd = client;
        FD_SET(client, &readers);
        control_add_sockets(&readers, &writers, &max_fd);
        timeval limit{0, 20000};
        if (select(max_fd + 1, &readers, &writers, nullptr, &limit) < 0)
            return 7;
        control_after_wait(&readers, &writers);
        char chunk[4096];
        if (FD_ISSET(client, &readers)) {
            const ssize_t n = read(client, chunk, sizeof chunk);
            if (n <= 0)
                return 8;
            reply.append(chunk, static_cast<std::size_t>(n));
        }
    }
    unlink(path.c_str());
    // Failures return different numbers, 2 to 9, so the exit status tells where the child stopped.
    return reply.starts_with("{\"counters\":") ? 0 : 9;
}

TEST(ControlDeathTest, PassedUnixSocketIsTheControlSocket)
{
    // Runs in a child because it replaces descriptors 3 and 4 and changes the environment. _Exit
    // skips the exit handlers, so the child does not remove temporary files that the parent still
    // lists.
    EXPECT_EXIT(std::_Exit(passed_control_child()), testing::ExitedWithCode(0), "");
}

}  // namespace
