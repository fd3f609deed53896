/*
 * Tests a resolver that answers at once or says lookup_waiting, and the requests parked until a
 * name is known, against a small name server in a thread of its own. Constructing name_server
 * points the resolver at it and empties the cache; a test then asks with resolve_client_name,
 * parks requests if it needs them, and moves things on with serve_resolver_for or after_wait. Two
 * clocks are in play: sockets and the server's delays run in real time, while tests that install
 * fake_clock reach expiry by adding to fake_now. Resolver cache, parked requests and log settings
 * outlive a test, so the fixture's TearDown clears them.
 */
#include "corvane.h"
#include "fixtures.h"
#include "parked.h"
#include "lookup.h"
#include "serve.h"
#include "readfile.h"
#include "report.h"

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The result is in network byte order, as s_addr and giaddr hold it, so it compares with them
// directly. Text that does not parse gives INADDR_NONE, the same value as 255.255.255.255.
in_addr_t ip(const char *text)
{
    return inet_addr(text);
}

// A name server on loopback that answers the names it knows, after a delay,
// says NXDOMAIN for the names it is told are missing and is silent for all
// others. It counts the questions it gets for each name.
class name_server {
  public:
    struct answer {
        const char *address;  // nullptr: NXDOMAIN
        // In seconds, sent as four octets, high one first. With 0 the resolver has nothing to
        // keep, and only requests already parked see the answer.
        unsigned ttl;
        // Slept through by the one serving thread, so it holds up the questions queued behind this
        // one as well.
        int delay_ms;
    };

    // The order matters: bind and read the port back, start the thread, then name the port to the
    // resolver. It has to run before a test's first question, since it also drops what an earlier
    // test left in the cache.
    explicit name_server(std::map<std::string, answer> answers) : answers_(std::move(answers))
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Zeroed, so sin_port is 0 and the kernel picks a free port; getsockname below finds out
        // which.
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&where), sizeof where);
        socklen_t length = sizeof where;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&where), &length);
        port_ = ntohs(where.sin_port);
        // 20000 microseconds: recvfrom gives up after 20 ms so that serve looks at stop_ again.
        // Without it the destructor's join would wait forever on a quiet socket.
        timeval tick{0, 20000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        // Started in the body, when the members are initialised and fd_ is bound, because serve
        // uses them straight away.
        thread_ = std::thread([this] { serve(); });
        std::string servers = "127.0.0.1:" + std::to_string(port_);
        EXPECT_EQ(resolver_use_servers(servers.c_str()), 0);
        resolver_forget_cache();
    }
    // The thread is joined before the descriptor is closed; the other way round serve could still
    // read from a number that has been given to another file.
    ~name_server()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    // A name not asked for reads as 0; the entry this adds to asked_ leaves the sum in
    // all_questions as it was.
    int questions(const std::string &name)
    {
        std::lock_guard<std::mutex> guard(lock_);
        return asked_[name];
    }
    // Includes names the server stays silent on, since serve counts a question before it looks for
    // an answer.
    int all_questions()
    {
        std::lock_guard<std::mutex> guard(lock_);
        int n = 0;
        for (auto &[name, count] : asked_)
            n += count;
        return n;
    }

  private:
    // Handles one datagram per turn: read the name, count it, look it up, wait, reply. Malformed
    // questions are skipped without being counted, and unknown names are counted but not answered.
    void serve()
    {
        while (!stop_) {
            std::uint8_t query[512];
            sockaddr_in from{};
            // Set anew for each turn, because recvfrom overwrites it with the size of the sender's
            // address.
            socklen_t length = sizeof from;
            ssize_t n = recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr *>(&from),
                                 &length);
            // A DNS header is 12 octets. The test also catches the -1 of a receive timeout, which
            // is how the loop gets back to stop_.
            if (n < 12)
                continue;
            // The question's name, label by label.
            std::string name;
            std::size_t at = 12;
            while (at < static_cast<std::size_t>(n) && query[at] != 0) {
                // A length octet, then that many letters: 4 late 4 test 0 becomes "late.test", the
                // dot being added before the second label.
                std::size_t label = query[at++];
                if (!name.empty())
                    name += '.';
                name.append(reinterpret_cast<char *>(query + at), label);
                at += label;
            }
            // Past the closing zero octet, two octets of type and two of class. For "late.test"
            // the zero is at 22, so the question ends at 27.
            std::size_t question_end = at + 5;
            if (question_end > static_cast<std::size_t>(n))
                continue;
            {
                std::lock_guard<std::mutex> guard(lock_);
                asked_[name]++;
            }
            // Read without the lock, since answers_ is not changed after the constructor.
            auto known = answers_.find(name);
            if (known == answers_.end())
                continue;
            std::this_thread::sleep_for(std::chrono::milliseconds(known->second.delay_ms));
            // Copying the header keeps the query's id, by which the resolver matches a reply to
            // its question. Whatever followed the question is left out.
            std::vector<std::uint8_t> reply(query, query + question_end);
            reply[2] = 0x81;  // a response, recursion desired
            // Both values say that recursion is available; the low four bits are the result, 0 for
            // success and 3 for a name that does not exist.
            reply[3] = known->second.address ? 0x80 : 0x83;
            reply[6] = 0;
            // Octets 6 and 7 are the answer count, high octet first: one record, or none with
            // NXDOMAIN.
            reply[7] = known->second.address ? 1 : 0;
            // The authority and additional counts go to zero because nothing after the question
            // was copied, though the query may have carried such records.
            reply[8] = reply[9] = reply[10] = reply[11] = 0;
            if (known->second.address) {
                unsigned ttl = known->second.ttl;
                // 0xc0 12 is a compressed name that points at offset 12, the question's own name.
                // Then come type A, class IN, the time to live and a data length of 4.
                std::uint8_t record[] = {0xc0, 12, 0, 1, 0, 1,
                                         static_cast<std::uint8_t>(ttl >> 24),
                                         static_cast<std::uint8_t>(ttl >> 16),
                                         static_cast<std::uint8_t>(ttl >> 8),
                                         static_cast<std::uint8_t>(ttl), 0, 4};
                reply.insert(reply.end(), record, record + sizeof record);
                // In network order already, so its octets are appended as they lie in memory.
                in_addr_t address = ip(known->second.address);
                auto *octets = reinterpret_cast<std::uint8_t *>(&address);
                reply.insert(reply.end(), octets, octets + 4);
            }
            sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from),
                   length);
        }
    }

    std::map<std::string, answer> answers_;
    std::map<std::string, int> asked_;
    // Guards asked_, which the server's thread writes while the test's thread reads it.
    std::mutex lock_;
    // Atomic, as the destructor sets it on the test's thread while serve polls it on its own.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// The service loop's part: wait on the resolver's sockets, then let it work.
void serve_resolver_for(int ms)
{
    // Real time, not resolver_clock, so the wait ends even while a test holds fake_now still.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        // The sets are rebuilt on each round, since select leaves in them just the ready
        // descriptors and the resolver's sockets may change from round to round.
        fd_set readers, writers;
        FD_ZERO(&readers);
        FD_ZERO(&writers);
        int max_fd = -1;
        resolver_add_sockets(&readers, &writers, &max_fd);
        // 10 ms, so that the deadline is looked at often even when no socket becomes ready. It is
        // set again each round because select may write the time left into it.
        timeval tick{0, 10000};
        // If the resolver adds no socket, max_fd stays -1 and select gets 0 descriptors, which
        // makes it a plain 10 ms sleep.
        select(max_fd + 1, &readers, &writers, nullptr, &tick);
        resolver_after_wait(&readers, &writers);
    }
}

// A request whose first octet is mark, from sender, parked for name.
void park_marked(const char *name, std::uint8_t mark, const sockaddr_in &sender = {})
{
    alignas(8) std::uint8_t datagram[bootp_msg_size] = {mark};
    checked_request request;
    // A failed ASSERT returns from this helper alone: nothing is parked, and the calling test goes
    // on with the failure recorded.
    ASSERT_EQ(make_request(datagram, sizeof datagram, sender, 0, &request), 0);
    park_request(request, name);
}

// The resolver's part of the loop, then the parked requests' own.
void after_wait()
{
    // No select has run here, so there are no sets to hand over. Tests call this after moving
    // fake_now, to let what has run out of time be dealt with.
    resolver_after_wait(nullptr, nullptr);
    expire_parked_requests();
}

// In milliseconds. It carries over from test to test, so a test that installs fake_clock first
// sets its own starting value.
std::int64_t fake_now = 0;
std::int64_t fake_clock()
{
    return fake_now;
}

// Saves the clock before each test and afterwards returns the shared resolver, parking and logging
// state to a common starting point.
class Resolver : public testing::Test {
  protected:
    seam_hooks hooks;
    // A test's name_server is a local of its body and is gone by now, so what is still waiting has
    // to end by the clock and not by an answer.
    void TearDown() override
    {
        resolver_clock = real_clock;
        // Drop whatever a test left parked.
        checked_request parked;
        // Takes out the requests that have their answer already; those still waiting are left to
        // the expiry below.
        while (take_answered_request(&parked)) {
        }
        // Ten minutes, 600000 ms, beyond where the test left fake_now, so that what was timed by
        // the fake clock is overdue when after_wait runs.
        fake_now += 10 * 60 * 1000;
        resolver_clock = fake_clock;
        // Captured and thrown away, so that messages about the leftovers do not end up in the test
        // run's output.
        capture_stderr([](void *) { after_wait(); }, nullptr);
        resolver_clock = real_clock;
        resolver_forget_cache();
        log_report_stderr(1);
        debug_level = 0;
    }
    // Initialised as the fixture is built, before the test body can install fake_clock.
    resolver_clock_fn real_clock = resolver_clock;
};

// With no answers given the server is silent but still counts, so a needless question would show
// both as lookup_waiting and in all_questions. The test relies on the machine's hosts file giving
// localhost as 127.0.0.1.
TEST_F(Resolver, NumericNamesAndTheHostsFileNeedNoQuestion)
{
    name_server server({});
    in_addr_t address = 0;
    EXPECT_EQ(resolve_client_name("10.1.2.3", &address), 0);
    EXPECT_EQ(address, ip("10.1.2.3"));
    EXPECT_EQ(resolve_client_name("localhost", &address), 0);
    EXPECT_EQ(address, ip("127.0.0.1"));
    EXPECT_EQ(lookup_host_addr("localhost", &address), 0);
    EXPECT_EQ(server.all_questions(), 0);
}

// Runs a found and a missing name through the same steps, with fake_now standing still while
// serve_resolver_for lets the real answer come in.
TEST_F(Resolver, AnswersAreKeptForTheirTimeToLiveAndNoAnswerForAFewSeconds)
{
    name_server server({{"alpha.test", {"10.9.8.7", 60, 0}}, {"absent.test", {nullptr, 0, 0}}});
    fake_now = 1000000;
    resolver_clock = fake_clock;
    in_addr_t address = 0;
    struct {
        const char *name;
        int result;
        in_addr_t address;
    } cases[] = {{"alpha.test", 0, ip("10.9.8.7")}, {"absent.test", -1, 0}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resolve_client_name(c.name, &address), lookup_waiting);
        // Asking again while the question is out asks nothing new.
        for (int i = 0; i < 50; i++)
            EXPECT_EQ(resolve_client_name(c.name, &address), lookup_waiting);
        serve_resolver_for(200);
        EXPECT_EQ(server.questions(c.name), 1);
        // Cleared because absent.test expects 0: a failed lookup must not leave an address behind.
        address = 0;
        EXPECT_EQ(resolve_client_name(c.name, &address), c.result);
        EXPECT_EQ(address, c.address);
        // One second short of the time a missing name is remembered, so both kinds of answer must
        // still come from the cache.
        fake_now += (negative_cache_seconds - 1) * 1000;
        EXPECT_EQ(resolve_client_name(c.name, &address), c.result);
        EXPECT_EQ(server.questions(c.name), 1);
    }
    // Past the negative time the missing name is asked again; the found one
    // only once its own time to live is over.
    fake_now += 2000;
    // With N for negative_cache_seconds, absent.test was answered N - 1 + 2 seconds ago, one past
    // its limit. alpha.test has aged by both turns of the loop, 2N seconds in all, which must stay
    // under its 60 for the next check to hold.
    EXPECT_EQ(resolve_client_name("absent.test", &address), lookup_waiting);
    EXPECT_EQ(resolve_client_name("alpha.test", &address), 0);
    fake_now += 60 * 1000;
    EXPECT_EQ(resolve_client_name("alpha.test", &address), lookup_waiting);
    // Gives the two repeated questions time to reach the server before they are counted.
    serve_resolver_for(200);
    EXPECT_EQ(server.questions("alpha.test"), 2);
    EXPECT_EQ(server.questions("absent.test"), 2);
}

// Three requests wait on two names. The server sleeps 100 ms over one.test first, and the requests
// must still come out in the order in which they were parked, each with its own name's address.
TEST_F(Resolver, HeldRequestsComeBackInOrderWithTheirAnswers)
{
    name_server server({{"one.test", {"10.0.0.1", 0, 100}}, {"two.test", {"10.0.0.2", 0, 0}}});
    in_addr_t address = 0;
    const char *names[] = {"one.test", "two.test", "one.test"};
    for (int i = 0; i < 3; i++) {
        // The third turn asks for one.test while that question is still out, so it joins it; the
        // count of 1 at the end checks this.
        ASSERT_EQ(resolve_client_name(names[i], &address), lookup_waiting);
        sockaddr_in sender{};
        sender.sin_port = htons(static_cast<std::uint16_t>(6800 + i));
        park_marked(names[i], static_cast<std::uint8_t>(i + 1), sender);
    }
    EXPECT_EQ(parked_request_count(), 3u);
    serve_resolver_for(300);
    // A time to live of 0 keeps nothing: the parked request's answer is all there is.
    std::vector<int> order;
    checked_request parked;
    while (take_answered_request(&parked)) {
        const std::uint8_t mark = parked.message->op;
        order.push_back(mark);
        EXPECT_EQ(parked.length, bootp_msg_size);
        // Mark and port were set from the same i: the third request has i = 2, mark 3 and port
        // 6802, which is 6800 + 3 - 1. A sender mixed up with another's would show here.
        EXPECT_EQ(ntohs(parked.sender.sin_port), 6800 + mark - 1);
        const char *name = names[mark - 1];
        // Asserted, because the next lines read through the pointer.
        ASSERT_NE(parked.answer, nullptr) << name;
        EXPECT_EQ(parked.answer->result, 0) << name;
        EXPECT_EQ(parked.answer->address, ip(mark == 2 ? "10.0.0.2" : "10.0.0.1")) << name;
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(parked_request_count(), 0u);
    EXPECT_EQ(server.questions("one.test"), 1);
}

// Covers both ways a waiting request is lost: pushed out by a newer one, or overdue.
TEST_F(Resolver, AFullTableDropsTheOldestAndNoAnswerInTimeDropsTheRequest)
{
    name_server server({});  // silent
    debug_level = 3;
    log_report_stderr(0);
    fake_now = 5000000;
    resolver_clock = fake_clock;
    static std::string err;
    err = capture_stderr(
        [](void *) {
            // The bound is inclusive, so one request more than the table holds is parked; n0 has
            // to go and n1 becomes the oldest left.
            for (std::size_t i = 0; i <= max_parked_requests; i++) {
                std::string name = "n";
                name.append(std::to_string(i)).append(".test");
                in_addr_t address;
                // No source is given, so the share of questions per source plays no part and the
                // table is what fills up.
                EXPECT_EQ(resolve_client_name(name.c_str(), &address), lookup_waiting);
                park_marked(name.c_str(), 0);
            }
        },
        nullptr);
    EXPECT_NE(err.find("dropped the one for n0.test\n"), std::string::npos) << err;
    EXPECT_EQ(parked_request_count(), max_parked_requests);

    // One millisecond before the bound nothing may expire; adding 2 then lands one past it.
    fake_now += resolve_bound_ms - 1;
    err = capture_stderr([](void *) { after_wait(); }, nullptr);
    EXPECT_EQ(err, "");
    fake_now += 2;
    err = capture_stderr([](void *) { after_wait(); }, nullptr);
    EXPECT_NE(err.find("error(3):  can not get IP addr for n1.test\n"), std::string::npos);
    // One line for each request still parked, and n0 is not reported a second time.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'),
              static_cast<long>(max_parked_requests));
    EXPECT_EQ(parked_request_count(), 0u);
}

// The relayed request is the oldest, so dropping by age alone would hit it. It must survive, and
// the flooder's own oldest, n0, goes instead. Nothing is asked of a resolver here; the requests
// are parked directly.
TEST_F(Resolver, AFullTableIsGivenUpByTheSourceThatHoldsTheMost)
{
    debug_level = 3;
    log_report_stderr(0);
    static std::string err;
    err = capture_stderr(
        [](void *) {
            // The first request comes from a relay on behalf of another
            // network, the rest from one client, which fills the table;
            // each of its requests names a relay address of its own, which
            // makes it no other source.
            alignas(8) std::uint8_t relayed[bootp_msg_size] = {};
            in_addr_t relay = ip("10.3.3.1");
            std::memcpy(relayed + offsetof(bootp_msg, giaddr), &relay, sizeof relay);
            sockaddr_in agent{};
            agent.sin_addr.s_addr = relay;
            sockaddr_in flooder{};
            flooder.sin_addr.s_addr = ip("10.1.1.2");
            checked_request request;
            ASSERT_EQ(make_request(relayed, sizeof relayed, agent, 0, &request), 0);
            park_request(request, "relayed.test");
            // Together with the relayed request this makes one more than the table holds.
            for (std::size_t i = 0; i < max_parked_requests; i++) {
                std::string name = "n";
                name.append(std::to_string(i)).append(".test");
                alignas(8) std::uint8_t forged[bootp_msg_size] = {};
                in_addr_t giaddr = htonl(0x0a400000 + static_cast<in_addr_t>(i));
                std::memcpy(forged + offsetof(bootp_msg, giaddr), &giaddr, sizeof giaddr);
                ASSERT_EQ(make_request(forged, sizeof forged, flooder, 0, &request), 0);
                park_request(request, name.c_str());
            }
        },
        nullptr);
    EXPECT_EQ(err.find("relayed.test"), std::string::npos) << err;
    EXPECT_NE(err.find("dropped the one for n0.test\n"), std::string::npos) << err;
    EXPECT_EQ(parked_request_count(), max_parked_requests);
}

// The fake clock stands still throughout, so a question ends here by being answered or given up,
// not by age.
TEST_F(Resolver, OneSourceWithItsShareOutGivesUpItsOwnOldestQuestion)
{
    // The first flood name is answered late, once it has been given up.
    name_server server({{"other.test", {"10.9.8.6", 60, 0}},
                        {"f0.test", {"10.6.6.6", 60, 50}},
                        {"quick.test", {"10.9.8.7", 60, 0}}});  // silent for the rest
    fake_now = 7000000;
    resolver_clock = fake_clock;
    const in_addr_t flooder = ip("10.1.1.2");
    const in_addr_t other = ip("10.2.2.2");
    in_addr_t address;
    std::string err = capture_stderr(
        [](void *) {
            in_addr_t address;
            for (std::size_t i = 0; i < max_questions_per_source; i++) {
                std::string name = "f";
                name.append(std::to_string(i)).append(".test");
                // Spelled out again because the lambda captures nothing and so cannot use flooder
                // from the test's body.
                EXPECT_EQ(resolve_client_name(name.c_str(), &address, ip("10.1.1.2")),
                          lookup_waiting);
            }
            // A client behind the flooder's address still gets its name
            // asked: the flooder's oldest question gives way.
            EXPECT_EQ(resolve_client_name("quick.test", &address, ip("10.1.1.2")),
                      lookup_waiting);
        },
        nullptr);
    EXPECT_NE(err.find("too many names asked for from 10.1.1.2: gave up asking for f0.test\n"),
              std::string::npos)
        << err;
    // A name asked for already is waited for, whoever asked; another source
    // and a caller without one ask without giving anything up.
    err = capture_stderr(
        [](void *) {
            in_addr_t address;
            // f1.test is still out, so this joins it and needs no new place in the flooder's
            // share.
            EXPECT_EQ(resolve_client_name("f1.test", &address, ip("10.1.1.2")), lookup_waiting);
            EXPECT_EQ(resolve_client_name("other.test", &address, ip("10.2.2.2")),
                      lookup_waiting);
            EXPECT_EQ(resolve_client_name("no-source.test", &address), lookup_waiting);
        },
        nullptr);
    EXPECT_EQ(err, "");
    serve_resolver_for(300);
    EXPECT_EQ(server.questions("quick.test"), 1);
    EXPECT_EQ(resolve_client_name("quick.test", &address, flooder), 0);
    EXPECT_EQ(address, ip("10.9.8.7"));
    EXPECT_EQ(resolve_client_name("other.test", &address, other), 0);
    EXPECT_EQ(address, ip("10.9.8.6"));
    // The late answer to the question given up went to no other question,
    // nor to the cache: the name is asked again.
    EXPECT_EQ(resolve_client_name("f0.test", &address, other), lookup_waiting);
    EXPECT_EQ(server.questions("f0.test"), 1);
    serve_resolver_for(200);
    EXPECT_EQ(server.questions("f0.test"), 2);
}

// A question given up still occupies its name server for a while, so these are limited as well.
// Once that limit is reached a new name is refused with -1 instead of pushing out another.
TEST_F(Resolver, QuestionsGivenUpAreBoundedWhileTheirNameServersHaveThem)
{
    name_server server({});  // silent
    fake_now = 7500000;
    resolver_clock = fake_clock;
    std::string err = capture_stderr(
        [](void *) {
            in_addr_t address;
            // The share, then as many as may be given up, each giving up one.
            const std::size_t asked = max_questions_per_source + max_given_up_questions;
            for (std::size_t i = 0; i < asked; i++) {
                std::string name = "g";
                name.append(std::to_string(i)).append(".test");
                // A failure returns from the lambda at once, so the refusal below is not checked
                // against a table that was filled wrongly.
                ASSERT_EQ(resolve_client_name(name.c_str(), &address, ip("10.1.1.3")),
                          lookup_waiting)
                    << i;
            }
            EXPECT_EQ(resolve_client_name("one-more.test", &address, ip("10.1.1.3")), -1);
        },
        nullptr);
    EXPECT_NE(err.find("too many names asked for from 10.1.1.3: one-more.test not asked"),
              std::string::npos);
    // Once the name servers' time for them has passed, the source asks again.
    serve_resolver_for(resolve_bound_ms + 300);
    in_addr_t address;
    // The wait above took real time, which fake_now does not follow, so the fake clock has to be
    // taken past the bound separately.
    fake_now += resolve_bound_ms + 1;
    EXPECT_EQ(resolve_client_name("one-more.test", &address, ip("10.1.1.3")), lookup_waiting);
}

// The name holds a newline. Printed raw, it would split the report in two and its second half
// would look like an error line of its own; 012 is the newline's value in octal.
TEST_F(Resolver, ClientNamesAreReportedEscaped)
{
    name_server server({});
    log_report_stderr(1);
    fake_now = 9000000;
    resolver_clock = fake_clock;
    in_addr_t address;
    ASSERT_EQ(resolve_client_name("x\nerror(3): y", &address), lookup_waiting);
    park_marked("x\nerror(3): y", 0);
    fake_now += resolve_bound_ms + 1;
    std::string err = capture_stderr([](void *) { after_wait(); }, nullptr);
    EXPECT_NE(err.find("can not get IP addr for x\\012error(3): y\n"), std::string::npos) << err;
}

// Sends the same request twice for each case: first with the name unknown, so that it is held,
// then with the answer cached. Both replies must be equal octet for octet.
TEST_F(Resolver, AHeldRequestIsAnsweredAsItWouldHaveBeenAtOnce)
{
    name_server server({{"held.test", {"10.0.0.9", 60, 50}}});
    std::strcpy(my_hostname, "server");
    const std::uint8_t chaddr[] = {2, 0, 0x5e, 1, 2, 3};
    const std::uint8_t norvalix[] = {60, 8, 'N', 'o', 'r', 'v', 'a', 'l', 'i', 'x',
                                     10, 'h', 'e', 'l', 'd', '.', 't', 'e', 's', 't', 0};
    struct {
        const char *what;
        std::vector<std::uint8_t> vend;  // between the magic and the class
        std::vector<std::uint8_t> file;
    } cases[] = {
        {"BOOTP", {}, {}},
        // The DHCP message type stands in the file field, which the
        // request overloads: a parked request must keep it.
        {"DHCP, overloaded file", {52, 1, 1}, {53, 1, 1, 255}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // held.test lives for 60 seconds, so without this the second case would find the first
        // one's answer and hold nothing.
        resolver_forget_cache();
        load("..net0:ip=10.0.0.0:sm=255.255.255.0:\n");
        record_replies();
        observe_system_log();
        alignas(8) std::uint8_t buffer[request_buffer_size] = {};
        auto *message = reinterpret_cast<bootp_msg *>(buffer);
        message->op = BOOTREQUEST;
        message->htype = 1;
        message->hlen = 6;
        message->xid = 0x0badcafe;
        std::memcpy(message->chaddr, chaddr, sizeof chaddr);
        // In the overloaded case this puts 53 1 1 255 in the file field: message type, length 1,
        // discover, end. Option 52 with value 1 in vend is what tells a reader to look for options
        // there.
        std::copy(c.file.begin(), c.file.end(), reinterpret_cast<std::uint8_t *>(message->file));
        std::vector<std::uint8_t> vend = {99, 130, 83, 99};
        vend.insert(vend.end(), c.vend.begin(), c.vend.end());
        vend.insert(vend.end(), norvalix, norvalix + sizeof norvalix);
        vend.push_back(255);
        // At most 29 octets: 4 of magic, 3 of overload option, 21 of norvalix and the end mark.
        std::memcpy(message->vend, vend.data(), vend.size());
        // Kept so that the second pass starts from the same octets, whatever handling the first
        // did to buffer.
        std::uint8_t original[bootp_msg_size];
        std::memcpy(original, buffer, sizeof original);
        auto serve_original = [&] {
            std::memcpy(buffer, original, sizeof original);
            handle_message(buffer, bootp_msg_size, sockaddr_in{});
        };

        serve_original();
        EXPECT_TRUE(sent.empty());
        EXPECT_EQ(parked_request_count(), 1u);
        serve_resolver_for(200);
        serve_answered_requests();
        ASSERT_EQ(sent.size(), 1u);
        // Copied before sent is cleared for the second pass.
        std::vector<std::uint8_t> held = sent[0].data;
        std::vector<std::string> lines;
        // Collected before the request is served again, so that the count below covers the held
        // pass alone.
        for (const logged_line &line : logged_lines)
            lines.push_back(line.text);
        // The lines of one request, not of two.
        EXPECT_EQ(lines.size(), std::string(c.what) == "BOOTP" ? 2u : 3u);
        EXPECT_EQ(lines[0], "req from hw addr 02.00.5E.01.02.03, gw 0.0.0.0\n");
        EXPECT_EQ(lines[1], "found 10.0.0.0 (..net0)");

        // Now the answer is known: the same request is answered at once, alike.
        sent.clear();
        serve_original();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].data, held);
        EXPECT_EQ(reinterpret_cast<const bootp_msg *>(held.data())->yiaddr, ip("10.0.0.9"));
        clear_database();
    }
    // One question per case: the second pass of each was answered from the cache.
    EXPECT_EQ(server.questions("held.test"), 2);
}

// Loads a file of names of which just one is answered, and that one after 300 ms. The load does
// its own waiting, so nothing here drives the resolver.
TEST_F(Resolver, ALoadAsksForAllItsNamesAtOnceWithinOneBound)
{
    std::map<std::string, name_server::answer> answers = {
        {"late.test", {"10.3.0.9", 300, 300}}};
    name_server server(answers);
    // late.test stands in the file twice, as a host and as a gateway, but is to be asked once:
    // with the 100 names below that makes 101 questions.
    std::string text = "late.test:ha=0a0b0c0d0e0f:\n.tmpl:gw=late.test:\n";
    for (int i = 0; i < 100; i++) {
        char entry[64];
        // The last two hex digits come from i, so no two entries share a hardware address: 42
        // gives 02000000002a.
        std::snprintf(entry, sizeof entry, "h%d.test:ha=0200000000%02x:\n", i, i);
        text += entry;
    }
    std::string path = temp_file_with(text);
    // Points into path's own buffer, so path has to stay alive and unchanged while the load runs.
    bootptab_path = path.c_str();
    debug_level = 3;
    log_report_stderr(0);
    auto began = std::chrono::steady_clock::now();
    std::string err = capture_stderr([](void *) { reload_database(1); }, nullptr);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // One bound for the whole file, not one per name.
    EXPECT_LT(seconds, 2.0 * resolve_bound_ms / 1000);
    EXPECT_EQ(server.all_questions(), 101);
    const std::uint8_t late_hw[] = {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
    host_entry *late = find_by_hw(1, late_hw);
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(late->ip_addr, ip("10.3.0.9"));
    // The messages are those of one pass, as when every name was answered at once.
    std::size_t unresolved = 0;
    // Stepping one past each match keeps find from returning the same message again.
    for (std::size_t at = 0; (at = err.find("can not get IP addr for", at)) != std::string::npos;
         at++)
        unresolved++;
    EXPECT_EQ(unresolved, 100u) << err;
    EXPECT_NE(err.find("error(3):  can not get IP addr for h42.test\n"), std::string::npos);
    // 102 entries are the 100 silent names, late.test and the template; just late.test got an
    // address and became a host.
    EXPECT_NE(err.find("read 102 entries (1 hosts)"), std::string::npos) << err;
    clear_database();
}

}  // namespace
