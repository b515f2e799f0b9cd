// An EtherCAT wrapper descriptor over storage of its own, for the tests: the exposed slaves
// with their expected identity and one byte buffer per image. A rig that still holds a context
// shuts it down when it goes.
#pragma once

#include <hwlink/functions/ethercat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zaos/tests/ReadFile.h"

struct ExposedSlave {
    int idx;
    std::string name;
    unsigned product;
    size_t in;
    size_t out;
};

// The slaves of the bus that the mobile-base program expects (positions 2 and 5 not exposed).
inline std::vector<ExposedSlave> MobileBaseSlaves() {
    std::vector<ExposedSlave> slaves{{1, "KELO_ECAT_FRD2_PMU1.0", 0x90001001, 30, 6}};
    for (int idx : {3, 4, 6, 7}) slaves.push_back({idx, "KELOD105", 0x02001001, 172, 36});
    return slaves;
}

// Its bus file lines: the sample bus of platform/soem/buses.
inline std::string MobileBaseBus() {
    return ReadFile(std::string(ZAOS_SOURCE_DIR) + "/platform/soem/buses/mobile_base.bus");
}

class EthercatRig {
public:
    explicit EthercatRig(std::vector<ExposedSlave> slaves, char const* ifname = "eno1")
        : slaves_(std::move(slaves)),
          n_(static_cast<int>(slaves_.size())),
          connected_(new bool[slaves_.size() + 1]()) {
        // Room for one entry more, so that no array is null when no slave is exposed.
        idx_.reserve(slaves_.size() + 1);
        names_.reserve(slaves_.size() + 1);
        products_.reserve(slaves_.size() + 1);
        in_size_.reserve(slaves_.size() + 1);
        out_size_.reserve(slaves_.size() + 1);
        in_ptr_.reserve(slaves_.size() + 1);
        out_ptr_.reserve(slaves_.size() + 1);
        for (auto const& s : slaves_) {
            idx_.push_back(s.idx);
            names_.push_back(s.name.c_str());
            products_.push_back(s.product);
            in_size_.push_back(s.in);
            out_size_.push_back(s.out);
            inputs_.emplace_back(s.in);
            outputs_.emplace_back(s.out);
        }
        for (size_t i = 0; i < slaves_.size(); ++i) {
            in_ptr_.push_back(inputs_[i].data());
            out_ptr_.push_back(outputs_[i].data());
        }
        e = hwlink_ethercat{ifname,           &n_,
                            idx_.data(),      names_.data(),
                            products_.data(), in_size_.data(),
                            out_size_.data(), &error_code,
                            &initial,         &current,
                            in_ptr_.data(),   out_ptr_.data(),
                            connected_.get(), nullptr};
    }
    ~EthercatRig() {
        if (e.comm) hwlink_ethercat_shutdown(&e);
    }
    EthercatRig(EthercatRig const&) = delete;
    EthercatRig& operator=(EthercatRig const&) = delete;

    std::vector<uint8_t>& Input(int i) { return inputs_[i]; }
    std::vector<uint8_t>& Output(int i) { return outputs_[i]; }
    bool Connected(int i) const { return connected_[i]; }
    std::vector<bool> AllConnected() const {
        return std::vector<bool>(connected_.get(), connected_.get() + n_);
    }

    hwlink_ethercat e{};
    int error_code = 1;
    int initial = -99;
    int current = -99;

private:
    std::vector<ExposedSlave> slaves_;
    int n_;
    std::unique_ptr<bool[]> connected_;
    std::vector<int> idx_;
    std::vector<char const*> names_;
    std::vector<unsigned> products_;
    std::vector<size_t> in_size_, out_size_;
    std::vector<std::vector<uint8_t>> inputs_, outputs_;
    std::vector<void*> in_ptr_;
    std::vector<void const*> out_ptr_;
};
