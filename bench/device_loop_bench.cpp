// The device side of the remote interface under load and at rest.
//
// Round trip: a raw client (one blocking TCP socket, stream units built by hand) sends a Test
// TestParamAndReturn request to the device demo (server transport, router, generated stub,
// handler, and back) and reads the response - with 0, 8 and 64 silent clients connected - beside
// a raw TCP ping-pong of the same byte counts (bench/LoopbackPingPong.h). Each case runs with the
// process free to use every CPU and held on one CPU (on these machines a cross-CPU wake-up
// costs ~15 us, which swings unpinned ratios).
// Idle: the CPU time of the demo's loop thread while nothing happens, alone and with one silent
// client, as a share of one core.
// After the run a table prints p50/p99 of every case and the ratios (ours / raw TCP).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/common/HeaderWords.h"
#include "api/common/TamrixTcpUtilities.h"
#include "bench/LoopbackPingPong.h"
#include "bench/OneCpu.h"
#include "examples/device_demo/DeviceDemo.h"
#include "schemas/Session.pb.h"
#include "schemas/Test.pb.h"
#include "zaos/log/ZoTracer.h"

ZoTracer Tracer;

namespace {

using Clock = std::chrono::steady_clock;
namespace HW = Tamrix::Api::HeaderWords;

struct Figures {
    double p50Us = 0;
    double p99Us = 0;
};
std::map<std::string, Figures> results;
std::pair<size_t, size_t> unitSizes{64, 64};  // request and response units of the round trip

Figures Summarize(std::vector<double> samples) {
    Figures figures;
    if (samples.empty()) return figures;
    std::sort(samples.begin(), samples.end());
    figures.p50Us = samples[samples.size() / 2] / 1e3;
    figures.p99Us = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)] / 1e3;
    return figures;
}

// The device demo on its own loop thread.
struct Device {
    Device() {
        DeviceDemo::Options options;
        options.port = 0;
        options.limits.sessionOpenTimeoutMs = 3600000;  // silent clients stay for the whole run
        demo = std::make_unique<DeviceDemo>(options);
        loop = std::thread([this] { demo->Run(); });
    }
    ~Device() {
        demo->RequestStop();
        loop.join();
    }
    // CPU time the loop thread has used so far, in milliseconds.
    double LoopCpuMs() {
        clockid_t clock;
        timespec used{};
        if (pthread_getcpuclockid(loop.native_handle(), &clock) != 0) return 0;
        clock_gettime(clock, &used);
        return static_cast<double>(used.tv_sec) * 1e3 + static_cast<double>(used.tv_nsec) / 1e6;
    }

    std::unique_ptr<DeviceDemo> demo;
    std::thread loop;
};

// A client that speaks the stream by hand: the cost measured is the device's alone.
class RawClient {
public:
    explicit RawClient(uint16_t port) : fd(loopback::Connect(port)) {}
    ~RawClient() { ::close(fd); }

    // Sends one request and returns the response frame's bytes.
    std::string Call(uint32_t service, uint32_t function, std::string const& payload) {
        Tamrix::Api::Frame frame;
        auto* header = frame.mutable_header();
        header->set_frame_info(HW::ComposeFrameInfo(Tamrix::Api::FRAME_TYPE_REQUEST, 0, 0, 0));
        header->set_message_info(HW::ComposeMessageInfo(0, ++messageId));
        header->set_service_info(HW::ComposeServiceInfo(service, function));
        header->set_payload_info(HW::ComposePayloadInfo(payload.size()));
        frame.set_payload(payload);
        size_t const size = frame.ByteSizeLong();
        out.resize(12 + size);
        utilities.PrependHeader(reinterpret_cast<unsigned char*>(&out[0]),
                                static_cast<unsigned>(size));
        frame.SerializeToArray(&out[12], static_cast<int>(size));
        unitSizes.first = out.size();
        if (!loopback::Exactly(fd, &out[0], out.size(), false)) return {};
        // The header and the frame in one receive when they came together, as a client would.
        in.resize(64 * 1024);
        size_t got = 0;
        while (got < 12 || got < 12 + Announced()) {
            ssize_t const count = ::recv(fd, &in[got], in.size() - got, 0);
            if (count <= 0) return {};
            got += static_cast<size_t>(count);
            if (got >= 12 && 12 + Announced() > in.size()) in.resize(12 + Announced());
        }
        in.resize(got);
        unitSizes.second = in.size();
        return in.substr(12);
    }

private:
    size_t Announced() {
        return utilities.ParseBufferHeader(reinterpret_cast<unsigned char*>(&in[0]));
    }

    int fd;
    uint32_t messageId = 0;
    TamrixTcpUtilities utilities;
    std::string out;
    std::string in;
};

std::string CaseName(char const* what, bool pinned, int silent) {
    return std::string(what) + (pinned ? " one cpu" : " any cpu") +
           (silent < 0 ? "" : ", " + std::to_string(silent) + " silent");
}

void DeviceRoundTrip(benchmark::State& state, bool pinned, int silentCount) {
    std::unique_ptr<bench::OneCpu> hold;
    if (pinned) hold = std::make_unique<bench::OneCpu>();
    Device device;
    RawClient client(device.demo->Port());
    client.Call(1, 1, Tamrix::Api::Session::CreateSessionInfo().SerializeAsString());
    std::vector<std::unique_ptr<RawClient>> silent;
    for (int i = 0; i < silentCount; ++i)
        silent.push_back(std::make_unique<RawClient>(device.demo->Port()));
    Tamrix::Api::Test::SendStruct request;
    request.set_value(1234);
    request.set_text("ping");
    std::string const payload = request.SerializeAsString();
    for (int i = 0; i < 200; ++i) client.Call(4080, 2, payload);  // warm-up
    std::vector<double> samples;
    samples.reserve(state.max_iterations);
    for (auto _ : state) {
        auto const start = Clock::now();
        std::string const answer = client.Call(4080, 2, payload);
        samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
        if (answer.empty()) state.SkipWithError("no answer");
    }
    results[CaseName("device", pinned, silentCount)] = Summarize(std::move(samples));
}

void RawRoundTrip(benchmark::State& state, bool pinned) {
    std::unique_ptr<bench::OneCpu> hold;
    if (pinned) hold = std::make_unique<bench::OneCpu>();
    results[CaseName("raw tcp", pinned, -1)] =
        Summarize(loopback::PingPong(state, unitSizes.first, unitSizes.second));
}

// Share of one core the idle loop uses over two seconds (one iteration).
void IdleCpu(benchmark::State& state, int silentCount) {
    Device device;
    std::vector<std::unique_ptr<RawClient>> silent;
    for (int i = 0; i < silentCount; ++i)
        silent.push_back(std::make_unique<RawClient>(device.demo->Port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (auto _ : state) {
        double const before = device.LoopCpuMs();
        auto const start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        double const wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        double const share = 100.0 * (device.LoopCpuMs() - before) / wall;
        state.counters["cpu_percent"] = share;
        results["idle, " + std::to_string(silentCount) + " silent"] = Figures{share, 0};
    }
}

void Register() {
    for (bool pinned : {false, true}) {
        for (int silent : {0, 8, 64}) {
            benchmark::RegisterBenchmark(CaseName("device", pinned, silent).c_str(),
                                         DeviceRoundTrip, pinned, silent)
                ->Iterations(20000)
                ->UseRealTime();
        }
        benchmark::RegisterBenchmark(CaseName("raw tcp", pinned, -1).c_str(), RawRoundTrip, pinned)
            ->Iterations(20000)
            ->UseRealTime();
    }
    for (int silent : {0, 1}) {
        benchmark::RegisterBenchmark(("idle loop, " + std::to_string(silent) + " silent").c_str(),
                                     IdleCpu, silent)
            ->Iterations(1)
            ->UseRealTime();
    }
}

}  // namespace

int main(int argc, char** argv) {
    Register();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf(
        "\ndevice round trip, %zu-byte request unit, %zu-byte response unit, loopback TCP\n",
        unitSizes.first, unitSizes.second);
    for (bool pinned : {false, true}) {
        Figures const raw = results[CaseName("raw tcp", pinned, -1)];
        std::printf("  %-26s p50 %7.1f us   p99 %7.1f us\n",
                    CaseName("raw tcp", pinned, -1).c_str(), raw.p50Us, raw.p99Us);
        for (int silent : {0, 8, 64}) {
            std::string const name = CaseName("device", pinned, silent);
            Figures const ours = results[name];
            std::printf("  %-26s p50 %7.1f us   p99 %7.1f us   ratio p50 %.2fx  p99 %.2fx\n",
                        name.c_str(), ours.p50Us, ours.p99Us,
                        raw.p50Us > 0 ? ours.p50Us / raw.p50Us : 0,
                        raw.p99Us > 0 ? ours.p99Us / raw.p99Us : 0);
        }
    }
    std::printf("idle device loop: %.2f%% of a core alone, %.2f%% with one silent client\n",
                results["idle, 0 silent"].p50Us, results["idle, 1 silent"].p50Us);
    return 0;
}
