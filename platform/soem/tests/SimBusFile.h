// A bus file for soem_standin in a fresh temporary folder, with HWLINK_SIM_BUS pointing at it
// while the object lives. The file starts with trace and record directives into the same
// folder, so a test can read what the code under test asked of the master and which commands
// the board models received.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

class SimBusFile {
public:
    explicit SimBusFile(std::string const& body) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "hwlink_sim_XXXXXX").string();
        char const* made = mkdtemp(pattern.data());
        if (!made) throw std::runtime_error("cannot create a folder for the bus file");
        dir_ = made;
        Rewrite(body);
        setenv("HWLINK_SIM_BUS", Path().c_str(), 1);
    }
    ~SimBusFile() {
        unsetenv("HWLINK_SIM_BUS");
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    SimBusFile(SimBusFile const&) = delete;
    SimBusFile& operator=(SimBusFile const&) = delete;

    // Replaces the bus description; the next ecx_init reads it. Trace and record continue.
    void Rewrite(std::string const& body) const {
        std::ofstream(Path()) << "trace " << (dir_ / "trace").string() << "\nrecord "
                              << (dir_ / "record").string() << "\n"
                              << body << "\n";
    }

    std::string Path() const { return (dir_ / "bus").string(); }

    std::vector<std::string> Trace() const {
        std::vector<std::string> lines;
        std::ifstream in(dir_ / "trace");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    std::string Record() const {
        std::stringstream text;
        text << std::ifstream(dir_ / "record").rdbuf();
        return text.str();
    }

private:
    std::filesystem::path dir_;
};
