/*
 * Parses the plugin parameter into switches, checks them against each schema file, builds the RPC
 * model of its services and writes the files that the server and client emitters return through
 * protoc's generator context. GenerateAll goes file by file and stops at the first failure,
 * leaving the message in error. Everything about a file is checked before any of its files is
 * written.
 */
#include "tools/RpcGenerator.h"

#include <google/protobuf/io/zero_copy_stream.h>

#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "tools/ClientEmitter.h"
#include "tools/RpcModel.h"
#include "tools/ServerStubEmitter.h"

namespace tamrix_gen {

namespace gp = google::protobuf;

namespace {

// Plain decimal digits only, so signs, spaces and "0x" fail; at most 9 digits keeps v below 10^9
// before the max check. "4096" with max 0xFFF fails, and on failure value is left as it was.
bool ParseNumber(std::string const& text, unsigned long max, unsigned long* value) {
    if (text.empty() || text.size() > 9) return false;
    unsigned long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v > max) return false;
    *value = v;
    return true;
}

bool Write(gp::compiler::GeneratorContext* context, std::string const& name,
           std::string const& content) {
    // The stream is released when the function returns, including on failure.
    std::unique_ptr<gp::io::ZeroCopyOutputStream> out(context->Open(name));
    size_t done = 0;
    while (done < content.size()) {
        void* data = nullptr;
        int size = 0;
        // Next hands out a buffer of the stream's choosing; its refusal means the file cannot be
        // written.
        if (!out->Next(&data, &size)) return false;
        size_t const n = std::min(content.size() - done, static_cast<size_t>(size));
        std::copy(content.data() + done, content.data() + done + n, static_cast<char*>(data));
        done += n;
        // Returns the unused tail of the last buffer, so the file ends where content ends; empty
        // content writes nothing but still opens the file.
        if (n < static_cast<size_t>(size)) out->BackUp(size - static_cast<int>(n));
    }
    return true;
}

// "Feeder, Valve"; "none" for a file without service.
std::string ServiceNames(gp::FileDescriptor const* file) {
    std::string names;
    for (int i = 0; i < file->service_count(); ++i) {
        // Each service name after the first is preceded by ", ".
        names += (i == 0 ? "" : ", ") + file->service(i)->name();
    }
    return names.empty() ? "none" : names;
}

}  // namespace

bool RpcGenerator::GenerateAll(std::vector<gp::FileDescriptor const*> const& files,
                               std::string const& parameter,
                               gp::compiler::GeneratorContext* context, std::string* error) const {
    for (gp::FileDescriptor const* file : files) {
        if (!Generate(file, parameter, context, error)) return false;
    }
    return true;
}

bool RpcGenerator::Generate(gp::FileDescriptor const* file, std::string const& parameter,
                            gp::compiler::GeneratorContext* context, std::string* error) const {
    // A parameter's error, or one of the file as a whole.
    auto const fail = [&](std::string const& what) {
        *error = file->name() + ": " + what;
        return false;
    };
    std::vector<std::pair<std::string, std::string>> options;
    // Splits "a=b,c" into pairs; a key without "=" gets an empty value.
    gp::compiler::ParseGeneratorParameter(parameter, &options);
    bool server = false;
    bool client = false;
    bool registerEmpty = false;
    unsigned long serviceId = 0;
    unsigned long parts = 1;
    std::set<std::string> wanted;  // empty: every service
    for (auto const& [key, value] : options) {
        // The flags take no value, so "server=1" falls through to the unknown-parameter error.
        if (key == "server" && value.empty()) {
            server = true;
        } else if (key == "client" && value.empty()) {
            client = true;
        } else if (key == "register_empty" && value.empty()) {
            registerEmpty = true;
        } else if (key == "service_id") {
            // 0 is refused as well, since 0 stands for "no service_id given" further on.
            if (!ParseNumber(value, 0xFFF, &serviceId) || serviceId == 0) {
                return fail("service_id must be a number between 1 and 4095, not '" + value + "'");
            }
        } else if (key == "parts") {
            if (!ParseNumber(value, 64, &parts) || parts == 0) {
                return fail("parts must be a number between 1 and 64, not '" + value + "'");
            }
        } else if (key == "service" && !value.empty()) {
            wanted.insert(value);
        } else {
            return fail("unknown parameter '" + key +
                        "' (known: server, client, register_empty, service_id=N, parts=N, "
                        "service=S)");
        }
    }
    if (!server && !client) {
        return fail("nothing to generate: name what to emit (server, client)");
    }
    // Only a file with several services is refused here; one with none passes.
    if (file->service_count() > 1 && serviceId != 0) {
        return fail("service_id=N names one service, the file has several");
    }
    // Every named service must exist before any file is written.
    for (auto const& name : wanted) {
        if (file->FindServiceByName(name) == nullptr) {
            *error = file->name() + " holds no service " + name +
                     " (its services: " + ServiceNames(file) + ")";
            return false;
        }
    }
    std::vector<RpcService> services;
    if (!BuildRpcServices(file, static_cast<unsigned>(serviceId), {server, client}, &services,
                          error)) {
        return false;
    }
    for (RpcService const& service : services) {
        // An empty set lets every service through.
        if (!wanted.empty() && wanted.count(service.name) == 0) continue;
        std::map<std::string, std::string> files;
        if (server) files = EmitServerStub(service, static_cast<int>(parts));
        // merge keeps the server stub's content for any file name both emitters produce.
        if (client) files.merge(EmitClient(service, {static_cast<int>(parts), registerEmpty}));
        for (auto const& [name, content] : files) {
            if (!Write(context, name, content)) {
                // Files already written for earlier services are not undone.
                return fail("cannot write " + name);
            }
        }
    }
    return true;
}

}  // namespace tamrix_gen
