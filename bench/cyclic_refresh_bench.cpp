// The cyclic Refresh round trip through the whole remote interface (generated BaseCyclicClient,
// router client, TCP on loopback, server transport, router, generated stub, the device demo's
// BaseCyclic service) beside the floor: a raw TCP ping-pong of the same byte sizes
// (bench/LoopbackPingPong.h). Each case runs back to back, on all CPUs and then with the process
// held on one CPU; after the run a table prints p50/p99 of the round trips, the sustained rate,
// the feedbacks lost (answers to another command, or none) and the ratios (ours / raw TCP).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/client/RouterClient.h"
#include "api/client/TransportClientTcp.h"
#include "api/client/services/session_cyclic_test/BaseCyclicClient.h"
#include "api/client/services/session_cyclic_test/SessionClient.h"
#include "bench/LoopbackPingPong.h"
#include "bench/OneCpu.h"
#include "examples/device_demo/DeviceDemo.h"
#include "zaos/log/ZoTracer.h"

ZoTracer Tracer;

namespace {

using Clock = std::chrono::steady_clock;
namespace BaseCyclic = Tamrix::Api::BaseCyclic;

struct Figures {
    double p50Us = 0;
    double p99Us = 0;
    double perSecond = 0;
    int lost = 0;
};
std::map<std::string, Figures> results;

// Records one case's round trips; the benchmark's own timing gives the sustained rate.
void Record(std::string const& name, std::vector<double> samples, benchmark::State& state,
            double seconds, int lost = 0) {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    Figures figures;
    figures.p50Us = samples[samples.size() / 2];
    figures.p99Us = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    figures.perSecond = static_cast<double>(samples.size()) / seconds;
    figures.lost = lost;
    results[name] = figures;
    state.counters["p50_us"] = figures.p50Us;
    state.counters["p99_us"] = figures.p99Us;
}

BaseCyclic::Command SampleCommand(uint32_t counter) {
    BaseCyclic::Command command;
    command.set_frame_id(counter);
    command.set_flags(1);
    for (int i = 0; i < 7; ++i) command.add_actuator_commands(0.5f * static_cast<float>(i));
    return command;
}

// Bytes on the stream for one request and its response: the 12-byte unit header and the frame.
std::pair<size_t, size_t> FrameSizes() {
    Tamrix::Api::Frame frame;
    auto* header = frame.mutable_header();
    header->set_frame_info(0x12345678);
    header->set_message_info(0x12345678);
    header->set_service_info(0x12345678);
    header->set_payload_info(0x12345678);
    frame.set_payload(SampleCommand(100000).SerializeAsString());
    size_t const request = 12 + frame.ByteSizeLong();
    BaseCyclic::Feedback feedback;
    feedback.set_frame_id(100000);
    feedback.set_status_flags(1);
    for (int i = 0; i < 7; ++i) feedback.add_actuator_feedback(0.5f * static_cast<float>(i));
    frame.set_payload(feedback.SerializeAsString());
    return {request, 12 + frame.ByteSizeLong()};
}

void CyclicRefresh(benchmark::State& state, std::string const& name) {
    DeviceDemo::Options options;
    options.port = 0;
    options.acceptIntervalMs = 1;
    DeviceDemo demo(options);
    std::thread loop([&] { demo.Run(); });
    {
        Tamrix::Api::RouterClient router(std::make_unique<Tamrix::Api::TransportClientTcp>(true),
                                         5000);
        if (!router.connect("127.0.0.1", demo.Port())) state.SkipWithError("no connection");
        Tamrix::Api::RouterClientSendOptions send;
        send.timeoutMs = 5000;
        Tamrix::Api::Session::SessionClient(&router).CreateSession(
            Tamrix::Api::Session::CreateSessionInfo(), 0, send);
        BaseCyclic::BaseCyclicClient client(&router);

        std::vector<double> samples;
        uint32_t counter = 0;
        int lost = 0;
        auto const begin = Clock::now();
        for (auto _ : state) {
            auto const start = Clock::now();
            try {
                auto const feedback = client.Refresh(SampleCommand(++counter), 0, send);
                lost += feedback.frame_id() != counter;
            } catch (std::exception const&) {
                ++lost;
            }
            samples.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        double const seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        Record(name, std::move(samples), state, seconds, lost);
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    }
    demo.RequestStop();
    loop.join();
}

// The floor: a request of the Refresh frame's size and an answer of the feedback frame's size.
void RawTcpPingPong(benchmark::State& state, std::string const& name) {
    auto const [requestSize, responseSize] = FrameSizes();
    auto const begin = Clock::now();
    std::vector<double> samples = loopback::PingPong(state, requestSize, responseSize);
    double const seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    for (double& sample : samples) sample /= 1e3;  // microseconds
    Record(name, std::move(samples), state, seconds);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void Print(std::string const& suffix, char const* title) {
    auto const ours = results.find("cyclic Refresh" + suffix);
    auto const floor = results.find("raw TCP" + suffix);
    if (ours == results.end() || floor == results.end()) return;
    auto const [requestSize, responseSize] = FrameSizes();
    std::printf("\nround trip, %zu-byte request / %zu-byte answer on loopback TCP, %s\n",
                requestSize, responseSize, title);
    std::printf("%-28s %10s %10s %14s %6s\n", "", "p50 us", "p99 us", "round trips/s", "lost");
    for (auto const* row : {&*ours, &*floor}) {
        std::printf("%-28s %10.1f %10.1f %14.0f %6d\n", row->first.c_str(), row->second.p50Us,
                    row->second.p99Us, row->second.perSecond, row->second.lost);
    }
    std::printf("%-28s %10.2f %10.2f %14.2f\n", "ratio ours/raw",
                ours->second.p50Us / floor->second.p50Us, ours->second.p99Us / floor->second.p99Us,
                ours->second.perSecond / floor->second.perSecond);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench::RegisterBothWays("CyclicRefresh", "cyclic Refresh", CyclicRefresh, 20000);
    bench::RegisterBothWays("RawTcpPingPong", "raw TCP", RawTcpPingPong, 20000);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Print("", "all CPUs");
    Print(" (one CPU)", "process held on one CPU");
    return 0;
}
