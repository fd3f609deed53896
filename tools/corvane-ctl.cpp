// corvane-ctl: asks the running server over its control socket, one JSON
// request line and one JSON answer line, and shows the answer.

#include "control.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <poll.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using json = nlohmann::json;

namespace {

// Turns one command line into one JSON request, sends it over a Unix stream socket and prints the
// answer, either as raw JSON or in a form made for the command. main checks the arguments and
// reads the input text before ask opens the socket, so a usage mistake is reported without
// contacting the server. ask returns a JSON object or ends the process, so main and show need no
// error path for it. The exit status separates an answer with "ok" true (0), an answer without it
// (1) and a question that got no usable answer (2).
constexpr int exit_done = 0;
constexpr int exit_refused = 1;
constexpr int exit_not_asked = 2;
// How long an answer may take: a check of a long text is a load.
constexpr int answer_wait_ms = 30 * 1000;

const char usage_text[] =
    "usage: corvane-ctl [-s socket] [--json] COMMAND [ARGUMENT]\n"
    "commands:\n"
    "  host-get KEY      the entry of a name, hardware address or IP address\n"
    "  host-put [ENTRY]  add or replace one host (the entry from standard input\n"
    "                    when none is given), served at once\n"
    "  host-delete NAME  remove a host that host-put added\n"
    "  unknown [N]       the clients that asked and found no entry, newest first\n"
    "  counters          what the server has done since it started\n"
    "  reload            read the configuration file and host files again\n"
    "  check FILE        check a configuration text without loading it\n"
    "The socket defaults to /run/corvane-ctl/control.\n";

[[noreturn]] void usage(const char *why)
{
    if (why)
        std::fprintf(stderr, "corvane-ctl: %s\n", why);
    std::fputs(usage_text, stderr);
    std::exit(exit_not_asked);
}

[[noreturn]] void cannot_ask(const std::string &why)
{
    std::fprintf(stderr, "corvane-ctl: %s\n", why.c_str());
    std::exit(exit_not_asked);
}

// Sends the request and reads the one answer line.
json ask(const char *path, const json &request)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The comparison is >= because sun_path must also hold the terminating NUL; the strcpy below
    // relies on it. On Linux, with 108 bytes, the longest path is 107 characters. No system call
    // has failed here, so the error number is given by hand.
    if (std::strlen(path) >= sizeof address.sun_path)
        cannot_ask(std::string(path) + ": " + std::strerror(ENAMETOOLONG));
    std::strcpy(address.sun_path, path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0)
        cannot_ask(std::string(path) + ": " + std::strerror(errno));
    // A file that is no UTF-8 goes with its odd octets replaced.
    const std::string line = request.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    // send may take just part of the line, so each round goes on from sent. The dump is compact
    // and JSON escapes line breaks inside strings, so the newline added at the end is the one that
    // marks the end of the request.
    for (std::size_t sent = 0; sent < line.size();) {
        // With MSG_NOSIGNAL a server that has hung up makes send fail with EPIPE; a SIGPIPE would
        // end the process before the message is printed.
        const ssize_t n = send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            cannot_ask(std::string(path) + ": " + std::strerror(errno));
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char chunk[16 * 1024];
    // The answer may come in several chunks. The wait below starts afresh for each one, so 30
    // seconds limits a silence, not the whole answer.
    while (answer.find('\n') == std::string::npos) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, answer_wait_ms) <= 0)
            cannot_ask(std::string(path) + ": no answer");
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means the stream ended before a newline came; the part read so far is dropped.
        if (n <= 0)
            cannot_ask(std::string(path) + ": the server closed the connection");
        answer.append(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    answer.resize(answer.find('\n'));
    // The false turns parse exceptions off, so bad text gives a discarded value to test. The
    // object test matters as much: value() throws on other JSON types, and main and show call it
    // freely.
    json reply = json::parse(answer, nullptr, false);
    if (reply.is_discarded() || !reply.is_object())
        cannot_ask(std::string(path) + ": the answer is no JSON object");
    return reply;
}

// A string comes back without its JSON quotes; other values come back as JSON text, so the number
// 12 gives 12.
std::string text_of(const json &value)
{
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// "FILE:LINE: kind: message", as the checker words its reports.
void show_reports(const json &reply, const std::string &file)
{
    // A reply without reports gives an empty array, so nothing is printed.
    for (const json &report : reply.value("reports", json::array())) {
        std::string line = file;
        if (report.value("line", 0) > 0)
            line += ":" + std::to_string(report.value("line", 0));
        std::string kind = report.value("kind", "note");
        if (kind == "duplicate")
            kind = "refusal";
        line += ": " + kind + ": ";
        if (kind == "warning" && report.contains("entry")) {
            line += "in entry named \"" + text_of(report["entry"]) + "\"";
            if (report.contains("symbol"))
                line += ", symbol \"" + text_of(report["symbol"]) + "\"";
            line += ": ";
        }
        std::printf("%s%s\n", line.c_str(), report.value("message", "").c_str());
    }
}

// main calls this for answers with "ok" true, and for check and host-put also when refused, so
// those two branches must cope with a failed reply. argument is empty when none was given.
void show(const std::string &command, const json &reply, const std::string &argument)
{
    if (command == "host-get") {
        // Where it came from as a comment, so the output is still a file the
        // reader takes.
        const json &host = reply["host"];
        if (host.contains("file")) {
            std::string origin = "# " + text_of(host["file"]);
            if (host.value("line", 0) > 0)
                origin += ":" + std::to_string(host.value("line", 0));
            if (host.contains("template"))
                origin += ", template " + text_of(host["template"]);
            std::printf("%s\n", origin.c_str());
        }
        std::printf("%s\n", host.value("entry", "").c_str());
    } else if (command == "host-put") {
        // The reports count lines of the entry, which are those of its file
        // (the one it would have been written to, when refused).
        const std::string file = reply.value("file", "");
        show_reports(reply, file.empty() ? "entry" : file);
        // A refused entry still gets its reports above, but no "wrote" line; main then prints the
        // error.
        if (reply.value("ok", false))
            std::printf("wrote %s%s\n", file.c_str(),
                        reply.value("replaced", false) ? ", replacing the entry it held" : "");
    } else if (command == "host-delete") {
        std::printf("removed %s\n", reply.value("file", "").c_str());
    } else if (command == "counters") {
        std::printf("%s\n", reply.value("line", "").c_str());
    } else if (command == "reload") {
        std::printf("reloaded: %d entries (%d hosts)%s\n", reply.value("entries", 0),
                    reply.value("hosts", 0),
                    reply.value("under_way", false) ? ", a newer load under way" : "");
    } else if (command == "check") {
        show_reports(reply, argument);
        std::printf("%s: %d entries (%d hosts), %d refused, %d duplicates, %d warnings\n",
                    argument.c_str(), reply.value("entries", 0), reply.value("hosts", 0),
                    reply.value("refused", 0), reply.value("duplicates", 0),
                    reply.value("warnings", 0));
    } else if (command == "unknown") {
        // value() returns the type of its default, so std::size_t{0} is what makes the result fit
        // %zu.
        std::printf("# %zu unknown clients\n", reply.value("count", std::size_t{0}));
        // Records are printed as received, with no newline added, so line ends have to come inside
        // them.
        for (const json &client : reply.value("clients", json::array()))
            std::fputs(client.value("record", "").c_str(), stdout);
    }
}

// The whole of a file, or of standard input when path is null.
std::string read_file(const char *path)
{
    std::ifstream file;
    if (path) {
        file.open(path, std::ios::binary);
        if (!file)
            cannot_ask(std::string(path) + ": " + std::strerror(errno));
    }
    std::istream &in = path ? file : std::cin;
    std::ostringstream text;
    // An empty input sets the fail bit on text, which does no harm: str() still returns an empty
    // string.
    text << in.rdbuf();
    return text.str();
}

}  // namespace

int main(int argc, char **argv)
{
    const char *path = default_control_path;
    bool raw = false;
    int at = 1;
    // Options end at the first word without a leading dash, so they must come before the command:
    // in "counters --json" the second word is taken as an argument and refused.
    for (; at < argc && argv[at][0] == '-'; at++) {
        const std::string_view option = argv[at];
        if (option == "--json") {
            raw = true;
        } else if (option == "-s" && at + 1 < argc) {
            path = argv[++at];
        } else if (option.starts_with("-s") && option.size() > 2) {
            // The value may be joined to the switch: "-s/tmp/x" gives /tmp/x. A bare -s as the
            // last word matches neither form and is reported as unknown.
            path = argv[at] + 2;
        } else if (option == "-h" || option == "--help") {
            std::fputs(usage_text, stdout);
            return exit_done;
        } else {
            usage(("unknown option " + std::string(option)).c_str());
        }
    }
    if (at >= argc)
        usage("no command");
    const std::string command = argv[at++];
    const char *argument = at < argc ? argv[at++] : nullptr;
    if (at < argc)
        usage("too many arguments");

    json request;
    if (command == "host-get") {
        if (!argument)
            usage("host-get needs a name, hardware address or IP address");
        request = {{"request", "host-get"}, {"key", argument}};
    } else if (command == "unknown") {
        request = {{"request", "unknown-clients"}};
        if (argument) {
            char *end = nullptr;
            const long limit = std::strtol(argument, &end, 10);
            // The whole argument must be a number: "10" passes, while "", "10x" and "-1" are
            // refused. Without an argument no limit is sent.
            if (end == argument || *end || limit < 0)
                usage("unknown takes a number of clients");
            request["limit"] = limit;
        }
    } else if (command == "counters" || command == "reload") {
        if (argument)
            usage((command + " takes no argument").c_str());
        request = {{"request", command}};
    } else if (command == "check") {
        if (!argument)
            usage("check needs a file");
        // The contents travel in the request, not the path; the name is used again just to label
        // the reports.
        request = {{"request", "check"}, {"text", read_file(argument)}};
    } else if (command == "host-put") {
        request = {{"request", "host-put"}, {"entry", argument ? argument : read_file(nullptr)}};
    } else if (command == "host-delete") {
        if (!argument)
            usage("host-delete needs a host name");
        request = {{"request", "host-delete"}, {"name", argument}};
    } else {
        usage(("unknown command " + command).c_str());
    }

    const json reply = ask(path, request);
    const bool done = reply.value("ok", false);
    // With --json a refusal is printed to standard output like other answers and standard error
    // stays quiet, so the exit status and the "ok" member tell it apart.
    if (raw)
        std::printf("%s\n", reply.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    else if (done || command == "check" || command == "host-put")
        show(command, reply, argument ? argument : "");
    if (!done && !raw)
        std::fprintf(stderr, "corvane-ctl: %s\n", reply.value("error", "refused").c_str());
    return done ? exit_done : exit_refused;
}
