// Blocking round trip of a small Test request through the whole remote-interface stack on
// loopback TCP (sample router client -> client transport -> server transport -> router -> Test
// stub -> handler, and back), beside a raw TCP ping-pong of the same byte counts, the physical
// floor, and beside a gRPC synchronous unary call of the same message when gRPC is installed.
// Prints p50/p99 of each and the ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/client/TransportClientTcp.h"
#include "api/common/HeaderWords.h"
#include "bench/LoopbackPingPong.h"
#include "examples/device_demo/DeviceDemo.h"
#include "api/client/RouterClient.h"
#include "schemas/Session.pb.h"
#include "schemas/Test.pb.h"
#include "zaos/ZoTracer.h"

#ifdef ZAOS_HAVE_GRPC
#include <grpcpp/grpcpp.h>

#include "PingService.grpc.pb.h"
#endif

ZoTracer Tracer;

namespace {

using Clock = std::chrono::steady_clock;
using namespace Tamrix::Api;

std::vector<double> oursNs;
std::vector<double> rawNs;
std::vector<double> grpcNs;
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
        DeviceDemo::Options options;
        options.port = 0;
        demo = std::make_unique<DeviceDemo>(options);
        port = demo->Port();
        loop = std::thread([this] { demo->Run(); });
        client =
            std::make_unique<RouterClient>(std::make_unique<TransportClientTcp>(true), 5000);
        client->connect("127.0.0.1", port);
        Session::CreateSessionInfo info;
        client->call(info.SerializeAsString(), functionUid(1, 1), options_);
    }
    ~Stack() {
        client.reset();
        demo->RequestStop();
        loop.join();
    }
    std::unique_ptr<DeviceDemo> demo;
    std::thread loop;
    std::unique_ptr<RouterClient> client;
    RouterClientSendOptions options_;
    uint16_t port = 0;
};

void BM_TamrixRoundTrip(benchmark::State& state) {
    Stack stack;
    std::string const payload = SmallRequest().SerializeAsString();
    uint32_t const uid = functionUid(4080, 2);
    Frame answer = stack.client->call(payload, uid, stack.options_);
    // Sizes on the wire: stream header + frame, both ways (the request carries its header).
    Frame request;
    request.mutable_header()->set_frame_info(0xFFFFFFFF);
    request.mutable_header()->set_message_info(0xFFFFFFFF);
    request.mutable_header()->set_service_info(0xFFFFFFFF);
    request.mutable_header()->set_payload_info(0xFFFFFF);
    request.set_payload(payload);
    requestUnitBytes = 12 + request.ByteSizeLong();
    responseUnitBytes = 12 + answer.ByteSizeLong();
    oursNs.clear();
    for (auto _ : state) {
        auto const start = Clock::now();
        answer = stack.client->call(payload, uid, stack.options_);
        oursNs.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
        benchmark::DoNotOptimize(answer);
    }
}

void BM_RawTcpPingPong(benchmark::State& state) {
    rawNs = loopback::PingPong(state, requestUnitBytes, responseUnitBytes);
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

void BM_GrpcUnary(benchmark::State& state) {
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
    grpcNs.clear();
    for (auto _ : state) {
        auto const start = Clock::now();
        grpc::ClientContext context;
        grpc::Status const status = stub->TestParamAndReturn(&context, request, &response);
        grpcNs.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
        if (!status.ok()) state.SkipWithError("gRPC call failed");
    }
    server->Shutdown();
}
BENCHMARK(BM_GrpcUnary)->Iterations(20000)->UseRealTime();
#endif

BENCHMARK(BM_TamrixRoundTrip)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_RawTcpPingPong)->Iterations(20000)->UseRealTime();

double Percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<size_t>(p * static_cast<double>(samples.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    double const ours50 = Percentile(oursNs, 0.5), ours99 = Percentile(oursNs, 0.99);
    double const raw50 = Percentile(rawNs, 0.5), raw99 = Percentile(rawNs, 0.99);
    std::printf("\nround trip, %zu-byte request unit, %zu-byte response unit, loopback TCP\n",
                requestUnitBytes, responseUnitBytes);
    std::printf("  tamrix stack   p50 %8.1f us   p99 %8.1f us\n", ours50 / 1e3, ours99 / 1e3);
    std::printf("  raw tcp        p50 %8.1f us   p99 %8.1f us\n", raw50 / 1e3, raw99 / 1e3);
    if (raw50 > 0 && raw99 > 0) {
        std::printf("  ratio (tamrix / raw)  p50 %.2fx   p99 %.2fx\n", ours50 / raw50,
                    ours99 / raw99);
    }
#ifdef ZAOS_HAVE_GRPC
    double const grpc50 = Percentile(grpcNs, 0.5), grpc99 = Percentile(grpcNs, 0.99);
    std::printf("  grpc unary     p50 %8.1f us   p99 %8.1f us\n", grpc50 / 1e3, grpc99 / 1e3);
    if (grpc50 > 0 && grpc99 > 0) {
        std::printf("  ratio (tamrix / grpc) p50 %.2fx   p99 %.2fx\n", ours50 / grpc50,
                    ours99 / grpc99);
    }
#else
    std::printf("  grpc unary     not measured (gRPC not installed)\n");
#endif
    return 0;
}
