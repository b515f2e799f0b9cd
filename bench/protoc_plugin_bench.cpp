// protoc-gen-tamrix beside protoc's own C++ output of the same schema, on two shapes written
// into a temporary folder:
//   - a large schema (400 services of 20 rpcs, 4000 messages): the plugin asked for the server
//     stub and client of one service, as a build rule asks for it, against --cpp_out of the
//     whole file;
//   - one service of many notification topics (2000 OnNotification rpcs and Unsubscribe): the
//     plugin asked for its server stub against --cpp_out of the file; the stub's size is printed
//     too (each of its decoders refers to one list of the topics' maps, so it grows in
//     proportion to the topics).
// One run each; prints the CPU time of each, protoc's parse of the schema included in both, of
// protoc's parse alone (--descriptor_set_out) and of the plugin's own process (the benchmark runs
// it, as protoc's plugin, under its own measure), and the ratios (reference / ours, above 1 means
// ours is faster) of the whole runs and of what each adds to the parse.
// Arguments: [services [rpcs [topics]]].
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Messages of the schema: one (with a nested enum) per two rpcs.
int Messages(int services, int rpcs) {
    return services * rpcs / 2;
}

// A schema of `services` services of `rpcs` rpcs each, each rpc taking a message and answering
// the next; ids as the options give them.
std::string Schema(int services, int rpcs) {
    std::string s = "syntax = \"proto3\";\npackage Acme.Big;\nimport \"TamrixOptions.proto\";\n";
    int const messages = Messages(services, rpcs);
    for (int m = 0; m < messages; ++m) {
        std::string const n = std::to_string(m);
        s += "message M" + n +
             " {\n  uint32 id = 1;\n  string name = 2;\n  repeated double v = 3;\n"
             "  enum Kind" +
             n + " { K" + n + "_NONE = 0; K" + n + "_ONE = 1; }\n  Kind" + n + " kind = 4;\n}\n";
    }
    for (int v = 0; v < services; ++v) {
        s += "service S" + std::to_string(v) +
             " {\n  option (Tamrix.Api.service_id) = " + std::to_string(v + 1) + ";\n";
        for (int r = 0; r < rpcs; ++r) {
            int const m = (v * rpcs + r) % messages;
            s += "  rpc Call" + std::to_string(r) + "(M" + std::to_string(m) + ") returns (M" +
                 std::to_string((m + 1) % messages) +
                 ") { option (Tamrix.Api.function_id) = " + std::to_string(r + 1) + "; }\n";
        }
        s += "}\n";
    }
    return s;
}

// One service of `topics` notification topics, all publishing one message, and Unsubscribe.
std::string TopicSchema(int topics) {
    std::string s =
        "syntax = \"proto3\";\npackage Acme.Topics;\nimport \"Common.proto\";\n"
        "import \"TamrixOptions.proto\";\nmessage Change {\n  uint32 id = 1;\n}\n"
        "service S5 {\n  option (Tamrix.Api.service_id) = 5;\n";
    for (int t = 1; t <= topics; ++t) {
        s += "  rpc OnNotificationTopic" + std::to_string(t) +
             "(Tamrix.Api.Common.NotificationOptions) returns "
             "(Tamrix.Api.Common.NotificationHandle) { option (Tamrix.Api.function_id) = " +
             std::to_string(t) + "; option (Tamrix.Api.notification) = \"Change\"; }\n";
    }
    return s + "  rpc Unsubscribe(Tamrix.Api.Common.NotificationHandle) returns "
               "(Tamrix.Api.Common.Empty) { option (Tamrix.Api.function_id) = " +
           std::to_string(topics + 1) + "; }\n}\n";
}

double Seconds(rusage const& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ChildCpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    return Seconds(u);
}

// Set while the benchmark runs as protoc's plugin: the file its CPU time is written to.
constexpr char kTimesEnv[] = "TAMRIX_BENCH_PLUGIN_TIMES";

// As protoc's plugin: runs the real one on the same standard streams, writes its CPU time to
// the file kTimesEnv names and exits with its status.
int RunPluginTimed(char const* timesFile) {
    pid_t const child = ::fork();
    if (child == 0) {
        ::execl(TAMRIX_PLUGIN, TAMRIX_PLUGIN, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    rusage u{};
    if (child < 0 || ::wait4(child, &status, 0, &u) != child) return 1;
    std::ofstream(timesFile) << Seconds(u) << "\n";
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

struct Timed {
    double cpu = 0, wall = 0;
    bool ok = false;
};

Timed Run(std::string const& command) {
    double const cpu = ChildCpuSeconds();
    auto const start = std::chrono::steady_clock::now();
    bool const ok = std::system(command.c_str()) == 0;
    std::chrono::duration<double> const wall = std::chrono::steady_clock::now() - start;
    return {ChildCpuSeconds() - cpu, wall.count(), ok};
}

// Bytes of the files in `dir`.
uintmax_t FolderBytes(fs::path const& dir) {
    uintmax_t bytes = 0;
    for (auto const& entry : fs::directory_iterator(dir)) bytes += entry.file_size();
    return bytes;
}

// Runs the plugin (`params`), --cpp_out and the parse alone on `schema` in a fresh folder and
// prints the times and ratios under `title`; false when protoc failed.
bool Compare(std::string const& title, std::string const& schema, std::string const& params) {
    fs::path const dir = fs::temp_directory_path() / ("plugin_bench_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "plugin");
    fs::create_directories(dir / "cpp");
    std::ofstream(dir / "Big.proto") << schema;

    std::string const common = std::string(" -I ") + dir.string() + " -I " + TAMRIX_SCHEMAS +
                               " -I " + TAMRIX_PROTO_INCLUDE + " " + (dir / "Big.proto").string();
    Timed const parse = Run(std::string(TAMRIX_PROTOC) +
                            " --descriptor_set_out=" + (dir / "set.pb").string() + common);
    fs::path const timesFile = dir / "plugin_times";
    ::setenv(kTimesEnv, timesFile.c_str(), 1);
    Timed const ours =
        Run(std::string(TAMRIX_PROTOC) +
            " --plugin=protoc-gen-tamrix=" + fs::read_symlink("/proc/self/exe").string() +
            " --tamrix_out=" + params + ":" + (dir / "plugin").string() + common);
    ::unsetenv(kTimesEnv);
    double pluginCpu = 0;
    std::ifstream(timesFile) >> pluginCpu;
    uintmax_t const pluginBytes = ours.ok ? FolderBytes(dir / "plugin") : 0;
    Timed const reference =
        Run(std::string(TAMRIX_PROTOC) + " --cpp_out=" + (dir / "cpp").string() + common);
    uintmax_t const cppBytes = reference.ok ? FolderBytes(dir / "cpp") : 0;
    fs::remove_all(dir);
    if (!parse.ok || !ours.ok || !reference.ok) {
        std::fprintf(stderr, "%s: protoc failed (%s)\n", title.c_str(),
                     !parse.ok  ? "parse"
                     : !ours.ok ? "the plugin"
                                : "--cpp_out");
        return false;
    }
    std::printf("%s\n", title.c_str());
    std::printf("protoc + protoc-gen-tamrix (%s): %7.3f s CPU %7.3f s wall, %ju bytes written\n",
                params.c_str(), ours.cpu, ours.wall, pluginBytes);
    std::printf("  of which the plugin's own process:                    %7.3f s CPU\n", pluginCpu);
    std::printf(
        "protoc --cpp_out, whole file:                            %7.3f s CPU %7.3f s wall, %ju "
        "bytes written\n",
        reference.cpu, reference.wall, cppBytes);
    std::printf(
        "protoc's parse alone (--descriptor_set_out):             %7.3f s CPU %7.3f s wall\n",
        parse.cpu, parse.wall);
    // A part that the noise of one run swallows (no more than the parse's own) has no ratio.
    auto const ratio = [](double reference, double ours) {
        return reference > 0 && ours > 0 ? std::to_string(reference / ours).substr(0, 4)
                                         : std::string("-");
    };
    double const cppBeyondParse = reference.cpu - parse.cpu;
    std::printf(
        "ratio (reference / ours, CPU): %s whole runs, %s the parse and the plugin's process "
        "alone, %s beyond the parse, %s beyond the parse / the plugin's process\n\n",
        ratio(reference.cpu, ours.cpu).c_str(), ratio(reference.cpu, parse.cpu + pluginCpu).c_str(),
        ratio(cppBeyondParse, ours.cpu - parse.cpu).c_str(),
        ratio(cppBeyondParse, pluginCpu).c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (char const* timesFile = std::getenv(kTimesEnv)) return RunPluginTimed(timesFile);
    int const services = argc > 1 ? std::atoi(argv[1]) : 400;
    int const rpcs = argc > 2 ? std::atoi(argv[2]) : 20;
    int const topics = argc > 3 ? std::atoi(argv[3]) : 2000;
    if (services < 6 || rpcs < 1 || topics < 1) {
        std::fprintf(stderr, "usage: %s [services >= 6 [rpcs >= 1 [topics >= 1]]]\n", argv[0]);
        return 2;
    }
    bool const large = Compare("schema: " + std::to_string(services) + " services x " +
                                   std::to_string(rpcs) + " rpcs, " +
                                   std::to_string(Messages(services, rpcs)) + " messages",
                               Schema(services, rpcs), "server,client,service=S5");
    bool const many = Compare("schema: one service of " + std::to_string(topics) +
                                  " notification topics and Unsubscribe",
                              TopicSchema(topics), "server");
    return large && many ? 0 : 1;
}
