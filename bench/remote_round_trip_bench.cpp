// A small Test request through the whole remote-interface stack on loopback TCP (generated
// TestClient -> router client -> client transport -> server transport -> router -> Test stub ->
// handler, and back), beside a raw TCP ping-pong of the same byte counts, the physical floor, and
// beside a gRPC synchronous unary call of the same message when gRPC is installed.
//   - blocking round trips: p50/p99 and the ratios, first on all CPUs, then with the whole process
//     held on one CPU (a cross-CPU wake-up costs more than the rest of a round trip on these VMs);
//   - throughput of the _async and _callback forms with 1, 16 and 64 calls in flight;
//   - taking a message id and answering it with 65,535 other requests pending, beside the same
//     with none pending (the free id is found without a scan: the ratio stays near 1).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/client/FrameHandler.h"
#include "api/client/RouterClient.h"
#include "api/client/TransportClientTcp.h"
#include "api/client/services/session_cyclic_test/SessionClient.h"
#include "api/client/services/session_cyclic_test/TestClient.h"
#include "bench/LoopbackPingPong.h"
#include "bench/OneCpu.h"
#include "examples/device_demo/DeviceDemo.h"
#include "zaos/log/ZoTracer.h"

#ifdef ZAOS_HAVE_GRPC
#include <grpcpp/grpcpp.h>

#include "PingService.grpc.pb.h"
#endif

ZoTracer Tracer;

namespace {

using Clock = std::chrono::steady_clock;
using namespace Tamrix::Api;

constexpr int kRoundTrips = 20000;
constexpr int kThroughputCalls = 20000;

std::map<std::string, std::vector<double>> roundTrips;  // nanoseconds, by case
std::map<std::string, double> callsPerSecond;           // by case
std::map<int, double> idNanoseconds;                    // by requests pending
size_t requestUnitBytes = 0;
size_t responseUnitBytes = 0;

Test::SendStruct SmallRequest() {
    Test::SendStruct request;
    request.set_value(1234);
    request.set_text("ping");
    return request;
}

// The device demo on its own thread, and a client with a session opened on it.
struct Stack {
    Stack() {
        DeviceDemo::Options demoOptions;
        demoOptions.port = 0;
        demo = std::make_unique<DeviceDemo>(demoOptions);
        loop = std::thread([this] { demo->Run(); });
        router = std::make_unique<RouterClient>(std::make_unique<TransportClientTcp>(true), 5000);
        router->connect("127.0.0.1", demo->Port());
        options.timeoutMs = 5000;
        Session::SessionClient(router.get())
            .CreateSession(Session::CreateSessionInfo(), 0, options);
        client = std::make_unique<Test::TestClient>(router.get());
    }
    ~Stack() {
        client.reset();
        router.reset();
        demo->RequestStop();
        loop.join();
    }
    std::unique_ptr<DeviceDemo> demo;
    std::thread loop;
    std::unique_ptr<RouterClient> router;
    std::unique_ptr<Test::TestClient> client;
    RouterClientSendOptions options;
};

void TamrixRoundTrip(benchmark::State& state, std::string const& name) {
    Stack stack;
    Test::SendStruct const request = SmallRequest();
    Test::RcvStruct answer = stack.client->TestParamAndReturn(request, 0, stack.options);
    // Sizes on the wire: stream header + frame, both ways (the request carries its header).
    Frame frame;
    frame.mutable_header()->set_frame_info(0xFFFFFFFF);
    frame.mutable_header()->set_message_info(0xFFFFFFFF);
    frame.mutable_header()->set_service_info(0xFFFFFFFF);
    frame.mutable_header()->set_payload_info(0xFFFFFF);
    frame.set_payload(request.SerializeAsString());
    requestUnitBytes = 12 + frame.ByteSizeLong();
    frame.set_payload(answer.SerializeAsString());
    responseUnitBytes = 12 + frame.ByteSizeLong();
    std::vector<double>& samples = roundTrips[name];
    for (auto _ : state) {
        auto const start = Clock::now();
        answer = stack.client->TestParamAndReturn(request, 0, stack.options);
        samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
        benchmark::DoNotOptimize(answer);
    }
}

void RawTcpPingPong(benchmark::State& state, std::string const& name) {
    roundTrips[name] = loopback::PingPong(state, requestUnitBytes, responseUnitBytes);
}

#ifdef ZAOS_HAVE_GRPC
class PingService final : public benchgrpc::Ping::Service {
    grpc::Status TestParamAndReturn(grpc::ServerContext*, benchgrpc::SendStruct const* request,
                                    benchgrpc::RcvStruct* response) override {
        response->set_value(request->value());
        response->set_text(request->text());
        return grpc::Status::OK;
    }
};

void GrpcUnary(benchmark::State& state, std::string const& name) {
    PingService service;
    int port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                       grpc::InsecureChannelCredentials());
    auto stub = benchgrpc::Ping::NewStub(channel);
    benchgrpc::SendStruct request;
    request.set_value(1234);
    request.set_text("ping");
    benchgrpc::RcvStruct response;
    {
        grpc::ClientContext warmUp;
        stub->TestParamAndReturn(&warmUp, request, &response);
    }
    std::vector<double>& samples = roundTrips[name];
    for (auto _ : state) {
        auto const start = Clock::now();
        grpc::ClientContext context;
        grpc::Status const status = stub->TestParamAndReturn(&context, request, &response);
        samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
        if (!status.ok()) state.SkipWithError("gRPC call failed");
    }
    server->Shutdown();
}
#endif

// `kThroughputCalls` _callback calls with `inFlight` of them outstanding: each answer, on the
// router client's receiving thread, sends the next call.
void CallbackThroughput(benchmark::State& state, int inFlight) {
    Stack stack;
    Test::SendStruct const request = SmallRequest();
    for (auto _ : state) {
        std::mutex mutex;
        std::condition_variable finished;
        std::atomic<int> issued{0};
        std::atomic<int> completed{0};
        std::atomic<int> failed{0};
        std::function<void()> issue;
        issue = [&] {
            if (issued.fetch_add(1) >= kThroughputCalls) return;
            stack.client->TestParamAndReturn_callback(
                request,
                [&](Error const& error, Test::RcvStruct const&) {
                    failed += error.error_code() != 0;
                    issue();
                    // Last, under the lock: once the waiter sees the count, no response function
                    // touches this iteration's locals any more.
                    std::lock_guard<std::mutex> lock(mutex);
                    if (++completed == kThroughputCalls) finished.notify_all();
                },
                0);
        };
        auto const start = Clock::now();
        for (int i = 0; i < inFlight; ++i) issue();
        std::unique_lock<std::mutex> lock(mutex);
        finished.wait(lock, [&] { return completed == kThroughputCalls; });
        double const seconds = std::chrono::duration<double>(Clock::now() - start).count();
        callsPerSecond["_callback, " + std::to_string(inFlight) + " in flight"] =
            kThroughputCalls / seconds;
        if (failed > 0) state.SkipWithError("calls failed");
    }
}

// `kThroughputCalls` _async calls with `inFlight` futures outstanding, taken in order.
void AsyncThroughput(benchmark::State& state, int inFlight) {
    Stack stack;
    Test::SendStruct const request = SmallRequest();
    for (auto _ : state) {
        std::deque<std::future<Test::RcvStruct>> pending;
        auto const start = Clock::now();
        for (int i = 0; i < kThroughputCalls; ++i) {
            if (static_cast<int>(pending.size()) == inFlight) {
                benchmark::DoNotOptimize(pending.front().get());
                pending.pop_front();
            }
            pending.push_back(stack.client->TestParamAndReturn_async(request, 0, stack.options));
        }
        for (auto& future : pending) benchmark::DoNotOptimize(future.get());
        double const seconds = std::chrono::duration<double>(Clock::now() - start).count();
        callsPerSecond["_async, " + std::to_string(inFlight) + " in flight"] =
            kThroughputCalls / seconds;
    }
}

// One request registered under a free id and answered, beside `pending` requests that stay.
void IdTakeAndAnswer(benchmark::State& state, int pending) {
    FrameHandler handler(600000);
    for (int i = 0; i < pending; ++i) handler.addCallback([](Frame const&) {}, 600000);
    ResponseSlot slot;
    Frame answer;
    auto const start = Clock::now();
    for (auto _ : state) {
        slot.done = false;
        answer.mutable_header()->set_message_info(handler.addSlot(&slot));
        handler.manageReceivedMessage(answer);
    }
    idNanoseconds[pending] = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                             static_cast<double>(state.iterations());
}

double Percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<size_t>(p * static_cast<double>(samples.size() - 1))];
}

void PrintRoundTrips(std::string const& suffix, char const* title) {
    auto const& ours = roundTrips["tamrix" + suffix];
    auto const& raw = roundTrips["raw tcp" + suffix];
    double const ours50 = Percentile(ours, 0.5), ours99 = Percentile(ours, 0.99);
    double const raw50 = Percentile(raw, 0.5), raw99 = Percentile(raw, 0.99);
    std::printf("\nblocking round trip, %s: %zu-byte request unit, %zu-byte response unit\n", title,
                requestUnitBytes, responseUnitBytes);
    std::printf("  tamrix stack   p50 %8.1f us   p99 %8.1f us\n", ours50 / 1e3, ours99 / 1e3);
    std::printf("  raw tcp        p50 %8.1f us   p99 %8.1f us\n", raw50 / 1e3, raw99 / 1e3);
    if (raw50 > 0 && raw99 > 0) {
        std::printf("  ratio (tamrix / raw)  p50 %.2fx   p99 %.2fx\n", ours50 / raw50,
                    ours99 / raw99);
    }
#ifdef ZAOS_HAVE_GRPC
    auto const& grpc = roundTrips["grpc" + suffix];
    double const grpc50 = Percentile(grpc, 0.5), grpc99 = Percentile(grpc, 0.99);
    std::printf("  grpc unary     p50 %8.1f us   p99 %8.1f us\n", grpc50 / 1e3, grpc99 / 1e3);
    if (grpc50 > 0 && grpc99 > 0) {
        std::printf("  ratio (tamrix / grpc) p50 %.2fx   p99 %.2fx\n", ours50 / grpc50,
                    ours99 / grpc99);
    }
#else
    std::printf("  grpc unary     not measured (gRPC not installed)\n");
#endif
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench::RegisterBothWays("TamrixRoundTrip", "tamrix", TamrixRoundTrip, kRoundTrips);
    bench::RegisterBothWays("RawTcpPingPong", "raw tcp", RawTcpPingPong, kRoundTrips);
#ifdef ZAOS_HAVE_GRPC
    bench::RegisterBothWays("GrpcUnary", "grpc", GrpcUnary, kRoundTrips);
#endif
    for (int inFlight : {1, 16, 64}) {
        benchmark::RegisterBenchmark(("CallbackThroughput/" + std::to_string(inFlight)).c_str(),
                                     CallbackThroughput, inFlight)
            ->Iterations(1)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("AsyncThroughput/" + std::to_string(inFlight)).c_str(),
                                     AsyncThroughput, inFlight)
            ->Iterations(1)
            ->UseRealTime();
    }
    for (int pending : {0, 65535}) {
        benchmark::RegisterBenchmark(("IdTakeAndAnswer/" + std::to_string(pending)).c_str(),
                                     IdTakeAndAnswer, pending)
            ->UseRealTime();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    PrintRoundTrips("", "all CPUs");
    PrintRoundTrips(" (one CPU)", "process held on one CPU");
    std::printf("\nthroughput, calls/s\n");
    for (int inFlight : {1, 16, 64}) {
        std::string const suffix = ", " + std::to_string(inFlight) + " in flight";
        double const async = callsPerSecond["_async" + suffix];
        double const callback = callsPerSecond["_callback" + suffix];
        std::printf("  %2d in flight   _async %9.0f   _callback %9.0f   ratio %.2f\n", inFlight,
                    async, callback, callback > 0 ? async / callback : 0.0);
    }
    std::printf("\nmessage id taken and answered: 65535 pending %.0f ns, none pending %.0f ns, "
                "ratio %.2f\n",
                idNanoseconds[65535], idNanoseconds[0],
                idNanoseconds[0] > 0 ? idNanoseconds[65535] / idNanoseconds[0] : 0.0);
    return 0;
}
