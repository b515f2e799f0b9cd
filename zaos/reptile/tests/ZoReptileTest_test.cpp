// The self-test class on one VM: metadata, the words its calls carry, its serving side (files,
// streams, fields) and synchronous calls answered while a second thread runs Process.
#include "zaos/reptile/ZoReptileTest.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zaos/reptile/tests/ReptileTestSupport.h"
#include "zaos/tests/ChildProcess.h"
#include "zaos/tests/ReadFile.h"

namespace {

using namespace reptile_test;
using Bytes = std::vector<uint8_t>;
using Fields = ZoReptileTest_Fields::tReptileFieldImpl;
namespace fs = std::filesystem;

Bytes Concat(Bytes a, Bytes const& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A serving program's overrides: record what arrived.
class Served : public ZoReptileTest {
public:
    using ZoReptileTest::ZoReptileTest;
    uint32_t CB_TestFnc2(float p0, uint8_t p1, uint16_t p2, tReplicativeTile*) override {
        floatBits = FloatWord(p0);
        narrow = {p1, p2};
        return floatBits;
    }
    void CB_TestStream(ReptileStream stream, uint32_t) override {
        streamBytes.assign(stream.data, stream.data + stream.length);
    }
    void CB_TestFnc1(uint32_t p0, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4, uint32_t p5,
                     uint32_t p6, uint32_t p7, uint32_t p8, uint32_t p9, uint32_t p10,
                     tReplicativeTile*) override {
        words = {p0, p1, p2, p3, p4, p5, p6, p7, p8, p9, p10};
    }
    uint32_t floatBits = 0;
    std::pair<uint32_t, uint32_t> narrow;
    Bytes streamBytes;
    std::vector<uint32_t> words;
};

class ReptileSelfTestClass : public VmTest {
protected:
    // Joins the processing thread; a test calls it before the objects the thread may reach go.
    void StopProcess() {
        stop = true;
        if (runner.joinable()) runner.join();
    }
    void TearDown() override {
        StopProcess();
        VmTest::TearDown();
    }
    void StartProcess() {
        runner = std::thread([this] {
            while (!stop) vm.Process(ZoReptile::eProcessAll);
        });
    }
    // Runs a serving-side call as a received tile would: cmi with the words, stream behind.
    uint32_t Serve(ZoReptileTest& object, uint32_t member, std::vector<uint32_t> const& words,
                   Bytes const& stream = {}, int64_t streamPos = -1) {
        Image program;
        program
            .cmi(ZoReptileTest::kClassHash, static_cast<uint16_t>(object.GetInstanceId()),
                 static_cast<uint8_t>(member), words)
            .ret();
        uint32_t const pos = streamPos >= 0 ? static_cast<uint32_t>(streamPos) : program.size();
        program.bytes.insert(program.bytes.end(), stream.begin(), stream.end());
        tReplicativeTile* tile = Load(program);
        tile->r[10] = pos;
        tile->r[11] = static_cast<uint32_t>(stream.size());
        tile->r[0] = 0xBAD;
        tile->callerWord1 = static_cast<uint32_t>(caller >> 32);
        tile->callerWord2 = static_cast<uint32_t>(caller);
        Run(tile);
        return tile->r[0];
    }

    uint64_t caller = 0;  // where Serve's tiles come from (0: this program)
    std::atomic<bool> stop{false};
    std::thread runner;
};

TEST_F(ReptileSelfTestClass, Metadata) {
    EXPECT_EQ(ZoReptileTest::ReptileGetRPCMemberArgc(0), 0);
    EXPECT_EQ(ZoReptileTest::ReptileGetRPCMemberArgc(1), 11);
    EXPECT_EQ(ZoReptileTest::ReptileGetRPCMemberArgc(2), 3);
    EXPECT_EQ(ZoReptileTest::ReptileGetRPCMemberArgc(9), -1);
    EXPECT_EQ(ZoReptileTest::ReptileGetRPCMemberArgc(127), -1);
    EXPECT_EQ(ZoReptileTest::ReptileGetRPCMemberArgc(128), 0);
    EXPECT_EQ(ZoReptileTest::ReptileGetRPCMemberHash(7), 193000u);
    EXPECT_EQ(ZoReptileTest::ReptileGetRPCMemberHash(9), 0u);
    EXPECT_STREQ(ZoReptileTest::ReptileGetRPCMemberSignature(8),
                 "ZoReptileTest::ConsoleWrite(uint32_t value, tReplicativeTile* pTile)");
    EXPECT_EQ(ZoReptileTest::ReptileGetRPCMemberSignature(9), nullptr);
    for (uint32_t m = 0; m < 10; ++m) {
        bool const stream = m >= 3 && m <= 5;
        char const* meta = ZoReptileTest::ReptileGetRPCMemberStreamConstructionMeta(m);
        EXPECT_EQ(meta != nullptr, stream) << m;
    }
    EXPECT_EQ(ZoReptileTest::ReptileGetRPCProxyHash(false), 2187888u);
    EXPECT_EQ(ZoReptileTest::ReptileGetRPCProxyHash(true), 224516u);
    EXPECT_EQ(Fields::ReptileGetRPCProxyHash(false), 4568332u);
    EXPECT_EQ(Fields::ReptileGetRPCProxyHash(true), 225996u);
    EXPECT_EQ(Fields::ReptileGetRPCMemberArgc(0), -1);
    EXPECT_EQ(Fields::ReptileGetRPCMemberSignature(0), nullptr);

    ZoReptileTest object(&vm);
    EXPECT_EQ(object.GetInstanceId(), 0u);
    EXPECT_EQ(object.Fields().GetInstanceId(), 0u);
    EXPECT_EQ(vm.FindClassInstance(4568332, 0), &object.Fields());
    EXPECT_EQ(object.Ping<ZoReptileProxy::eOriginMemberIndex>(0, nullptr), 7u);
}

// Floats travel as their bit pattern, narrow integers zero-extended.
TEST_F(ReptileSelfTestClass, CallWords) {
    ZoReptileTest object(&vm);
    CaptureHandler capture;
    object.SetDefaultHandler(&capture);
    float negativeZero = -0.0f;
    object.TestFnc2<ZoReptileProxy::eOriginAsync>(negativeZero, 0xFF, 0xFFFF, nullptr);
    ASSERT_EQ(capture.sent.size(), 1u);
    EXPECT_EQ(capture.sent[0].image,
              Image()
                  .cmi(ZoReptileTest::kClassHash, 0, ZoReptileTest::eTestFnc2,
                       {0x80000000u, 0xFFu, 0xFFFFu})
                  .ret()
                  .bytes);
}

TEST_F(ReptileSelfTestClass, ServingSide) {
    Served object(&vm);
    EXPECT_EQ(Serve(object, ZoReptileTest::ePing, {4294967295u}), 4294967295u);
    EXPECT_EQ(Serve(object, ZoReptileTest::eTestFnc2, {0x7FC12345u, 0xAB, 0xCDEF}), 0x7FC12345u);
    EXPECT_EQ(object.narrow, (std::pair<uint32_t, uint32_t>{0xAB, 0xCDEF}));
    EXPECT_EQ(Serve(object, ZoReptileTest::eTestFnc1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), 0u);
    EXPECT_EQ(object.words, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    Bytes const data{'s', 't', 'r', 'e', 'a', 'm'};
    EXPECT_EQ(Serve(object, ZoReptileTest::eTestStream, {77}, data), 77u);
    EXPECT_EQ(object.streamBytes, data);
    EXPECT_EQ(Serve(object, 9, {1}), 0u) << "no member 9";
    EXPECT_EQ(Serve(object, ZoReptileTest::eConsoleWrite, {5}), 0u);

    // A stream outside the image, also one whose end wraps 32 bits, does nothing.
    object.streamBytes.clear();
    EXPECT_EQ(Serve(object, ZoReptileTest::eTestStream, {77}, data, 60), 0u);
    tReplicativeTile* wrap = Load(Image().cmi(ZoReptileTest::kClassHash, 0, 3, {77}).ret());
    wrap->r[10] = 0xFFFFFFFF;
    wrap->r[11] = 2;
    Run(wrap);
    EXPECT_EQ(wrap->r[0], 0u);
    EXPECT_TRUE(object.streamBytes.empty());
}

class ReptileSelfTestFiles : public ReptileSelfTestClass {
protected:
    void SetUp() override {
        ReptileSelfTestClass::SetUp();
        working = std::make_unique<WorkingFolder>();
        folder = working->Path();
    }
    void TearDown() override {
        working.reset();
        ReptileSelfTestClass::TearDown();
    }
    static Bytes Name(std::string const& text, bool terminated = true) {
        Bytes name(text.begin(), text.end());
        if (terminated) name.push_back(0);
        return name;
    }
    size_t Entries() const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(folder), {}));
    }

    std::unique_ptr<WorkingFolder> working;
    fs::path folder;
};

TEST_F(ReptileSelfTestFiles, RemoteFileStaysInTheWorkingFolder) {
    fs::create_directory(folder / "a");
    ZoReptileTest object(&vm);
    struct Case {
        char const* name;
        Bytes stream;
    };
    Case const refused[] = {
        {"../x", Name("../x")}, {"a/b", Name("a/b")}, {"empty", Bytes{}},
        {"only NUL", Name("")}, {"..", Name("..")},   {"no NUL", Name("plain", false)},
    };
    for (auto const& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Serve(object, ZoReptileTest::eCreateRemoteFile, {}, c.stream), 0u);
        EXPECT_FALSE(object.IsFileOpen());
    }
    EXPECT_EQ(Entries(), 1u) << "only the folder made above";
    EXPECT_FALSE(fs::exists(folder.parent_path() / "x"));

    EXPECT_EQ(Serve(object, ZoReptileTest::eWriteRemoteFile, {}, Name("x")), 0u) << "none open";
    EXPECT_EQ(Serve(object, ZoReptileTest::eCloseRemoteFile, {}), 1u) << "none open";
    EXPECT_EQ(Serve(object, ZoReptileTest::eCreateRemoteFile, {}, Name("log.bin")), 1u);
    Bytes const first{1, 2, 3, 0, 255};
    Bytes const second{'e', 'n', 'd'};
    EXPECT_EQ(Serve(object, ZoReptileTest::eWriteRemoteFile, {}, first), 5u);
    EXPECT_EQ(Serve(object, ZoReptileTest::eWriteRemoteFile, {}, second), 3u);
    EXPECT_EQ(Serve(object, ZoReptileTest::eCloseRemoteFile, {}), 1u);
    std::ifstream in(folder / "log.bin", std::ios::binary);
    Bytes const content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, Concat(first, second));

    // Appending: an existing file is not truncated.
    EXPECT_EQ(Serve(object, ZoReptileTest::eCreateRemoteFile, {}, Name("log.bin")), 1u);
    EXPECT_EQ(Serve(object, ZoReptileTest::eWriteRemoteFile, {}, second), 3u);
    EXPECT_EQ(Serve(object, ZoReptileTest::eCloseRemoteFile, {}), 1u);
    EXPECT_EQ(fs::file_size(folder / "log.bin"), 11u);
}

// The server works in a sticky folder open to all (/tmp). Another user (uid 65534) planted a
// link there to a file of the server's user, and a file of its own: a peer naming either is
// refused, as the kernel refuses them under fs.protected_symlinks and fs.protected_regular
// (whatever those are set to), so no other user chooses what the server appends to. The
// server's own files there, and its own links, still open.
TEST_F(ReptileSelfTestFiles, AnotherUsersLinkOrFileInASharedFolderIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    constexpr uid_t kOther = 65534;
    WorkingFolder elsewhere;  // the server's private file: becomes the working folder below
    fs::path const secret = elsewhere.Path() / "secret";
    { std::ofstream(secret) << "kept"; }
    fs::current_path(folder);
    fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit);
    fs::create_symlink(secret, folder / "planted");
    ASSERT_EQ(lchown((folder / "planted").c_str(), kOther, kOther), 0);
    { std::ofstream(folder / "theirs") << "theirs"; }
    ASSERT_EQ(chown((folder / "theirs").c_str(), kOther, kOther), 0);
    fs::create_symlink(secret, folder / "mine");  // the server's own link

    ZoReptileTest object(&vm);
    struct Case {
        char const* name;
        uint32_t created;
    };
    for (Case const c :
         {Case{"planted", 0}, Case{"theirs", 0}, Case{"new.log", 1}, Case{"mine", 1}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Serve(object, ZoReptileTest::eCreateRemoteFile, {}, Name(c.name)), c.created);
        Serve(object, ZoReptileTest::eWriteRemoteFile, {}, Name("x", false));
        Serve(object, ZoReptileTest::eCloseRemoteFile, {});
    }
    EXPECT_EQ(ReadFile(folder / "theirs"), "theirs");
    EXPECT_EQ(ReadFile(secret), "keptx") << "written through the server's own link only";
    EXPECT_EQ(ReadFile(folder / "new.log"), "x");
}

// A peer creates files and writes bytes up to the bounds; past one the calls return 0 and no
// file changes. A write is whole or nothing.
TEST_F(ReptileSelfTestFiles, RemoteFilesStayWithinTheirBounds) {
    ZoReptileTest object(&vm);
    object.SetFileLimits(ZoReptileTest::tFileLimits{2, 10, 15});
    struct Step {
        uint32_t member;
        Bytes stream;
        uint32_t result;
    };
    Bytes const six(6, 'x'), five(5, 'y'), four(4, 'z'), one{'!'};
    Step const steps[] = {
        {ZoReptileTest::eCreateRemoteFile, Name("a.bin"), 1},
        {ZoReptileTest::eWriteRemoteFile, six, 6},
        {ZoReptileTest::eWriteRemoteFile, five, 0},  // 11 bytes in one file
        {ZoReptileTest::eWriteRemoteFile, four, 4},
        {ZoReptileTest::eWriteRemoteFile, one, 0},
        {ZoReptileTest::eCreateRemoteFile, Name("b.bin"), 1},
        {ZoReptileTest::eWriteRemoteFile, six, 0},  // 16 bytes in all
        {ZoReptileTest::eWriteRemoteFile, five, 5},
        {ZoReptileTest::eWriteRemoteFile, one, 0},
        {ZoReptileTest::eCreateRemoteFile, Name("c.bin"), 0},  // a third file
        {ZoReptileTest::eWriteRemoteFile, Bytes{}, 0},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Serve(object, steps[i].member, {}, steps[i].stream), steps[i].result);
    }
    EXPECT_EQ(Serve(object, ZoReptileTest::eCloseRemoteFile, {}), 1u);
    EXPECT_EQ(Entries(), 2u);
    EXPECT_EQ(fs::file_size(folder / "a.bin"), 10u);
    EXPECT_EQ(fs::file_size(folder / "b.bin"), 5u);
}

// The bound of a file holds for the file, not for one opening of it: reopening a name goes on
// from what was written to it before, also after another file was written.
TEST_F(ReptileSelfTestFiles, ReopeningAFileKeepsItsCount) {
    ZoReptileTest object(&vm);
    object.SetFileLimits(ZoReptileTest::tFileLimits{8, 10, 100});
    struct Step {
        uint32_t member;
        Bytes stream;
        uint32_t result;
    };
    Bytes const six(6, 'x'), four(4, 'z'), one{'!'};
    Step const steps[] = {
        {ZoReptileTest::eCreateRemoteFile, Name("a.bin"), 1},
        {ZoReptileTest::eWriteRemoteFile, six, 6},
        {ZoReptileTest::eCloseRemoteFile, {}, 1},
        {ZoReptileTest::eCreateRemoteFile, Name("a.bin"), 1},
        {ZoReptileTest::eWriteRemoteFile, six, 0},  // 12 bytes in a.bin
        {ZoReptileTest::eWriteRemoteFile, four, 4},
        {ZoReptileTest::eCreateRemoteFile, Name("b.bin"), 1},
        {ZoReptileTest::eWriteRemoteFile, six, 6},
        {ZoReptileTest::eCreateRemoteFile, Name("a.bin"), 1},  // without a close between
        {ZoReptileTest::eWriteRemoteFile, one, 0},
        {ZoReptileTest::eCreateRemoteFile, Name("b.bin"), 1},
        {ZoReptileTest::eWriteRemoteFile, four, 4},
        {ZoReptileTest::eWriteRemoteFile, one, 0},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Serve(object, steps[i].member, {}, steps[i].stream), steps[i].result);
    }
    EXPECT_EQ(Serve(object, ZoReptileTest::eCloseRemoteFile, {}), 1u);
    EXPECT_EQ(fs::file_size(folder / "a.bin"), 10u);
    EXPECT_EQ(fs::file_size(folder / "b.bin"), 10u);
}

// The results of WriteRemoteFile add up to the bytes in the file, also when the file system
// refuses them: a file size limit reached part-way through a write. A full device is no remote
// file (only regular files are): its create fails, and nothing is written to it.
TEST_F(ReptileSelfTestFiles, WriteRemoteFileCountsTheBytesThatReachedTheFile) {
    ZoReptileTest object(&vm);
    Bytes const data(1900, 'd');
    if (access("/dev/full", W_OK) == 0) {
        fs::create_symlink("/dev/full", folder / "full");
        EXPECT_EQ(Serve(object, ZoReptileTest::eCreateRemoteFile, {}, Name("full")), 0u);
        EXPECT_EQ(Serve(object, ZoReptileTest::eWriteRemoteFile, {}, data), 0u);
        EXPECT_EQ(Serve(object, ZoReptileTest::eWriteRemoteFile, {}, data), 0u);
    }

    constexpr rlim_t kLimit = 10000;
    ChildResult const child = RunInChild([&](int fd) {
        rlimit const limit{kLimit, kLimit};
        std::signal(SIGXFSZ, SIG_IGN);
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return;
        uint64_t sum = 0;
        uint32_t last = 0;
        if (Serve(object, ZoReptileTest::eCreateRemoteFile, {}, Name("capped.bin")) != 1) return;
        for (int i = 0; i < 8; ++i)
            sum += last = Serve(object, ZoReptileTest::eWriteRemoteFile, {}, data);
        Serve(object, ZoReptileTest::eCloseRemoteFile, {});
        ChildWrite(fd, std::to_string(sum) + " " + std::to_string(last));
    });
    ASSERT_TRUE(child.ExitedCleanly());
    EXPECT_EQ(child.output, std::to_string(kLimit) + " 0") << "sum of the results, last result";
    EXPECT_EQ(fs::file_size(folder / "capped.bin"), kLimit);
}

// Each client (where its call tiles come from) has its own open file: its writes go there or
// fail, whatever the other clients create, write or close meanwhile.
TEST_F(ReptileSelfTestFiles, EachClientWritesItsOwnFile) {
    ZoReptileTest object(&vm);
    uint64_t const a = ZoReptile::PeerKey(1, 0x1111), b = ZoReptile::PeerKey(2, 0x2222),
                   c = ZoReptile::PeerKey(1, 0x3333);  // c: a later connection in a's slot
    auto text = [](std::string const& t) { return Bytes(t.begin(), t.end()); };
    struct Step {
        uint64_t caller;
        uint32_t member;
        Bytes stream;
        uint32_t result;
    };
    Step const steps[] = {
        {a, ZoReptileTest::eCreateRemoteFile, Name("a.log"), 1},
        {a, ZoReptileTest::eWriteRemoteFile, text("A line 1\n"), 9},
        {b, ZoReptileTest::eCreateRemoteFile, Name("b.log"), 1},
        {a, ZoReptileTest::eWriteRemoteFile, text("A line 2\n"), 9},
        {b, ZoReptileTest::eWriteRemoteFile, text("B line 1\n"), 9},
        {c, ZoReptileTest::eWriteRemoteFile, text("C line\n"), 0},  // created nothing
        {0, ZoReptileTest::eWriteRemoteFile, text("local\n"), 0},
        {a, ZoReptileTest::eCloseRemoteFile, {}, 1},
        {a, ZoReptileTest::eWriteRemoteFile, text("A line 3\n"), 0},  // closed its own
        {b, ZoReptileTest::eWriteRemoteFile, text("B line 2\n"), 9},
        {c, ZoReptileTest::eCreateRemoteFile, Name("a.log"), 1},  // the same name, appended
        {c, ZoReptileTest::eWriteRemoteFile, text("C line\n"), 7},
        {b, ZoReptileTest::eCloseRemoteFile, {}, 1},
        {c, ZoReptileTest::eCloseRemoteFile, {}, 1},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        caller = steps[i].caller;
        EXPECT_EQ(Serve(object, steps[i].member, {}, steps[i].stream), steps[i].result);
    }
    EXPECT_FALSE(object.IsFileOpen());
    EXPECT_EQ(ReadFile(folder / "a.log"), "A line 1\nA line 2\nC line\n");
    EXPECT_EQ(ReadFile(folder / "b.log"), "B line 1\nB line 2\n");
}

// The open files are bounded: at the bound a newcomer's create fails while every file is in
// use, and takes the place of the file unused longest once that has been unused long enough;
// that file's client then writes nowhere (its writes fail).
TEST_F(ReptileSelfTestFiles, OpenFilesAreBounded) {
    struct Case {
        char const* name;
        uint32_t idleMs;
        uint32_t created;    // the third client's create
        uint32_t firstGets;  // the first client's next write
    };
    for (Case const c : {Case{"all in use", 60000, 0, 1}, Case{"idle gives way", 0, 1, 0}}) {
        SCOPED_TRACE(c.name);
        ZoReptileTest object(&vm);
        ZoReptileTest::tFileLimits limits;
        limits.maxOpenFiles = 2;
        limits.openFileIdleMs = c.idleMs;
        object.SetFileLimits(limits);
        for (uint64_t client : {1, 2}) {
            caller = client;
            EXPECT_EQ(Serve(object, ZoReptileTest::eCreateRemoteFile, {}, Name("f")), 1u);
        }
        caller = 2;  // the first client's file is the one unused longest
        EXPECT_EQ(Serve(object, ZoReptileTest::eWriteRemoteFile, {}, Bytes{'2'}), 1u);
        caller = 3;
        EXPECT_EQ(Serve(object, ZoReptileTest::eCreateRemoteFile, {}, Name("f")), c.created);
        EXPECT_EQ(Serve(object, ZoReptileTest::eWriteRemoteFile, {}, Bytes{'3'}), c.created);
        caller = 1;
        EXPECT_EQ(Serve(object, ZoReptileTest::eWriteRemoteFile, {}, Bytes{'1'}), c.firstGets);
        caller = 2;
        EXPECT_EQ(Serve(object, ZoReptileTest::eWriteRemoteFile, {}, Bytes{'2'}), 1u);
    }
}

// The bound on files counts distinct files: one log created, written and closed round after
// round, far past the bound, passes every round; a new name past the bound is refused, and a
// counted one still opens.
TEST_F(ReptileSelfTestFiles, ReopeningACountedFilePasses) {
    ZoReptileTest object(&vm);
    uint32_t const rounds = object.GetFileLimits().maxFiles + 6;
    for (uint32_t round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(Serve(object, ZoReptileTest::eCreateRemoteFile, {}, Name("log.txt")), 1u);
        EXPECT_EQ(Serve(object, ZoReptileTest::eWriteRemoteFile, {}, Bytes{'r', '\n'}), 2u);
        EXPECT_EQ(Serve(object, ZoReptileTest::eCloseRemoteFile, {}), 1u);
    }
    EXPECT_EQ(fs::file_size(folder / "log.txt"), 2u * rounds);

    ZoReptileTest bounded(&vm);
    bounded.SetFileLimits(ZoReptileTest::tFileLimits{2, 0, 0});
    struct Step {
        char const* name;
        uint32_t result;
    };
    for (Step const step : {Step{"a", 1}, Step{"a", 1}, Step{"b", 1}, Step{"c", 0}, Step{"a", 1},
                            Step{"b", 1}, Step{"c", 0}}) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(Serve(bounded, ZoReptileTest::eCreateRemoteFile, {}, Name(step.name)),
                  step.result);
    }
}

TEST_F(ReptileSelfTestClass, RefreshFieldsSendsTheModifiedOnes) {
    ZoReptileTest object(&vm);
    CaptureHandler capture;
    object.Fields().SetDefaultHandler(&capture);
    uint32_t const before = ZoReptileTest::RefreshCount();
    EXPECT_EQ(object.RefreshFields<ZoReptileProxy::eOriginServer>(nullptr), before + 1);
    EXPECT_TRUE(capture.sent.empty()) << "nothing modified, nothing sent";
    EXPECT_EQ(FreeCount(), 64);

    object.Fields().SetField(2, 0x22222222);
    object.Fields().SetField(5, 0x5555555544444444ull);
    EXPECT_EQ(object.RefreshFields<ZoReptileProxy::eOriginServer>(nullptr), before + 2);
    ASSERT_EQ(capture.sent.size(), 1u);
    Bytes expected;
    expected = Concat(Concat(Bytes{0x02, 0x0C, 0xB5, 0x45, 0x00, 0x00, 0x00, 0x02, 0x04},
                             Bytes{0x22, 0x22, 0x22, 0x22}),
                      Concat(Bytes{0x02, 0x0C, 0xB5, 0x45, 0x00, 0x00, 0x00, 0x05, 0x08},
                             Bytes{0x44, 0x44, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55}));
    EXPECT_EQ(capture.sent[0].image, expected) << "two rmfi, no ret";
    EXPECT_EQ(object.Fields().Field(2).modified, 0u);
    EXPECT_EQ(object.Fields().Field(5).modified, 0u);

    // Received on the other side: sizes must match.
    ZoReptile peerVm;
    ZoReptile::tVMConfiguration config;
    ASSERT_TRUE(peerVm.Init(config));
    ZoReptileTest peer(&peerVm);
    tReplicativeTile* tile = peerVm.CreateTile(nullptr);
    Bytes program = Concat(expected, Bytes{0x02, 0x0C, 0xB5, 0x45, 0x00, 0x00, 0x00, 0x06, 0x04, 1,
                                           2, 3, 4});  // field 6 with 4 bytes: ignored
    peerVm.ForgeData(0, tile, program.data(), static_cast<uint32_t>(program.size()));
    peerVm.FlagTileExecution(tile);
    // One call may end its budget between two of the tile's instructions: run it to its end.
    uint64_t const bit = uint64_t{1} << tile->index;
    for (int i = 0; i < kRunCalls && (peerVm.GetReadyMask() & bit) != 0; ++i)
        peerVm.Process(ZoReptile::eProcessTiles);
    EXPECT_EQ(peer.Fields().Field(2).value, 0x22222222u);
    EXPECT_EQ(peer.Fields().Field(5).value, 0x5555555544444444ull);
    EXPECT_EQ(peer.Fields().Field(6).value, 0u);
    EXPECT_EQ(peer.Fields().Field(5).modified, 0u);
    peerVm.Exit();

    // From the calling side, through the field proxy's asynchronous refresh.
    object.Fields().SetField(11, 7);
    object.Fields().ReptileInternalFieldRefresh(nullptr, ZoReptileProxy::eOriginSync, 0, 0,
                                                nullptr);
    EXPECT_EQ(capture.sent.size(), 1u) << "only origin 2 sends";
    object.Fields().ReptileInternalFieldRefresh(nullptr, ZoReptileProxy::eOriginAsync, 0, 0,
                                                nullptr);
    EXPECT_EQ(capture.sent.size(), 2u);
}

TEST_F(ReptileSelfTestClass, SynchronousCallsOnOneVm) {
    Served object(&vm);
    StartProcess();
    for (uint32_t tick : {0u, 4294967295u}) {
        errno = 1234;
        EXPECT_EQ(object.Ping<ZoReptileProxy::eOriginSync>(tick, nullptr), tick);
        EXPECT_EQ(errno, 0);
    }
    Bytes data(1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    ReptileStream stream{data.data(), static_cast<uint32_t>(data.size())};
    EXPECT_EQ(object.TestStream<ZoReptileProxy::eOriginSync>(stream, 321, nullptr), 321u);
    EXPECT_EQ(object.streamBytes, data);
    StopProcess();  // a call that timed out may still reach object
}

}  // namespace
