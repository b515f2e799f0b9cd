/*
 * Exercises ZoUART and ZoUARTDriver against pseudo-terminals: the port under test opens the slave
 * path while the test writes and reads the master side, or inspects the slave's attributes
 * directly. The fixture builds a fresh pty, a configuration pointing at it and an initialised but
 * closed port for each test, and its TearDown always calls Exit. The cases cover the settings
 * copy, byte transparency, every table rate, refused settings, reads that must never wait, hang-up
 * reported as EIO, writes that survive a signal tick, the Init/Open/Close/Exit lifecycle, the
 * factories and the refusal of other users' links in a shared folder.
 */
#include "zaos/serial/ZoUART.h"

#include "zaos/net/tests/TickSignal.h"
#include "zaos/node/tests/NodeConfigHelper.h"
#include "zaos/tests/ReadFile.h"
#include "zaos/tests/TempFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A pseudo-terminal: the test talks on the master side, the port under test opens the slave.
class Pty {
public:
    Pty() {
        char name[256] = {};
        // On failure m_master stays -1 and m_path empty, which each test checks with an assertion
        // before using the pty.
        if (openpty(&m_master, &m_slave, name, nullptr, nullptr) == 0) m_path = name;
    }
    ~Pty() {
        if (m_master >= 0) close(m_master);
        if (m_slave >= 0) close(m_slave);
    }
    int master() const { return m_master; }
    int slave() const { return m_slave; }
    // Unplugs the line: the slave side is hung up.
    void CloseMaster() {
        // Once the master is closed the slave reports POLLHUP, which the driver's ReadFifo turns
        // into EIO.
        if (m_master >= 0) close(m_master);
        m_master = -1;
    }
    std::string const& path() const { return m_path; }

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_path;
};

// Reads exactly `n` bytes from `fd`, waiting up to two seconds for them.
std::vector<uint8_t> ReadExactly(int fd, size_t n, int (*reader)(void*, uint8_t*, unsigned),
                                 void* context) {
    std::vector<uint8_t> got;
    // At most 200 rounds of a 10 ms poll, about two seconds; on timeout fewer than n bytes come
    // back, so the comparison fails instead of the test hanging.
    for (int round = 0; round < 200 && got.size() < n; ++round) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        uint8_t chunk[512];
        int r =
            reader(context, chunk, static_cast<unsigned>(std::min(sizeof(chunk), n - got.size())));
        if (r > 0) got.insert(got.end(), chunk, chunk + r);
    }
    return got;
}

// Adapters so ReadExactly can read either a raw descriptor or the port under test through the same
// function pointer and context.
int ReadFd(void* fd, uint8_t* buffer, unsigned size) {
    return static_cast<int>(read(*static_cast<int*>(fd), buffer, size));
}

int ReadPort(void* port, uint8_t* buffer, unsigned size) {
    return static_cast<ZoUART*>(port)->ReadFifo(buffer, size);
}

// The ZiNodeConfig layout read by ZoUART::Init: words 10..21 point to the settings.
struct UartConfig {
    zaos::string path;
    // 8 data bits at 115200, parity 0 (none) and stop bits 1 (one); the five further values and
    // both bytes are distinct so a misplaced copy shows.
    int ints[9] = {8, 115200, 0, 1, 11, 12, 13, 14, 15};
    unsigned char bytes[2] = {0xA1, 0xB2};
    // 22 words so indices 0 to 21 exist; words 0 to 9 stay null because Init does not read them.
    TestNodeConfig words{ZoUART::kConfigWords};

    // The words point into this object's own members, so a copy of a UartConfig would still point
    // at the original; Init copies the values, so the object only has to live until Init returns.
    explicit UartConfig(std::string const& portPath) : path(portPath.c_str()) {
        words.SetPointer(ZoUART::kConfigPortPathWord, &path);
        for (unsigned i = 0; i < 9; ++i)
            words.SetPointer(ZoUART::kConfigFirstIntWord + i, &ints[i]);
        for (unsigned i = 0; i < 2; ++i) {
            words.SetPointer(ZoUART::kConfigFirstByteWord + i, &bytes[i]);
        }
    }
    void Set(int dataBits, int baudRate, int parity, int stopBits) {
        ints[0] = dataBits;
        ints[1] = baudRate;
        ints[2] = parity;
        ints[3] = stopBits;
    }
    ZiNodeConfig const& config() const { return words.Config(); }
};

int PortFd(ZoUART& port) {
    // Dereferences the holder, so this is only valid between Init and Exit.
    return *port.Configuration().portDescriptor;
}

class ZoUARTPty : public ::testing::Test {
protected:
    void SetUp() override {
        // Member order matters: pty is built before config, which takes its path, and port comes
        // last.
        ASSERT_GE(pty.master(), 0) << "openpty failed";
        // The port is left closed; each test opens it when it needs to.
        port.Init(config.config());
    }
    // Exit closes a port a test left open and does nothing when the holder is already gone.
    void TearDown() override { port.Exit(); }

    Pty pty;
    UartConfig config{pty.path()};
    ZoUART port;
};

TEST_F(ZoUARTPty, InitCopiesTheSettingsAndCreatesAClosedHolder) {
    ZoUARTDriver::tConfiguration const& c = port.Configuration();
    EXPECT_STREQ(c.portPath.buffer, pty.path().c_str());
    EXPECT_EQ(c.dataBits, 8);
    EXPECT_EQ(c.baudRate, 115200);
    EXPECT_EQ(c.parity, 0);
    EXPECT_EQ(c.stopBits, 1);
    EXPECT_EQ(c.further[0], 11);
    EXPECT_EQ(c.further[4], 15);
    EXPECT_EQ(c.furtherBytes[0], 0xA1);
    EXPECT_EQ(c.furtherBytes[1], 0xB2);
    ASSERT_NE(c.portDescriptor, nullptr);
    EXPECT_EQ(*c.portDescriptor, -1);
    EXPECT_FALSE(port.IsPortOpened());
}

TEST_F(ZoUARTPty, ExchangesBytesBothWaysUnchanged) {
    ASSERT_TRUE(port.OpenPort());
    ASSERT_TRUE(port.IsPortOpened());

    // Every byte value, including the ones a cooked terminal would translate or act on
    // (CR, LF, ^C, ^D, ^Q, ^S, DEL).
    std::vector<uint8_t> out(256);
    for (int i = 0; i < 256; ++i) out[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(port.WriteFifo(out.data(), out.size()), 256);
    int master = pty.master();
    // Raw output (c_oflag 0) keeps LF from becoming CR LF and raw input keeps ^C or ^S from
    // acting, so the bytes must match exactly.
    EXPECT_EQ(ReadExactly(master, out.size(), ReadFd, &master), out);

    std::vector<uint8_t> in(out.rbegin(), out.rend());
    ASSERT_EQ(write(pty.master(), in.data(), in.size()), 256);
    // ReadExactly polls the port's own descriptor and then reads through ReadFifo.
    EXPECT_EQ(ReadExactly(PortFd(port), in.size(), ReadPort, &port), in);
}

TEST_F(ZoUARTPty, OpensAtEverySupportedRate) {
    int const rates[] = {50,   75,   110,  134,  150,   200,   300,   600,    1200,
                         1800, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    for (int rate : rates) {
        config.Set(8, rate, 0, 1);
        // The settings are copied only by Init, so each rate needs a fresh Init; Exit releases the
        // previous holder first.
        port.Exit();
        port.Init(config.config());
        ASSERT_TRUE(port.OpenPort()) << rate;
        termios now{};
        ASSERT_EQ(tcgetattr(PortFd(port), &now), 0);
        speed_t expected;
        ASSERT_TRUE(ZoUARTDriver::SpeedFor(rate, expected));
        EXPECT_EQ(cfgetospeed(&now), expected) << rate;
        EXPECT_EQ(cfgetispeed(&now), expected) << rate;
        EXPECT_EQ(now.c_lflag & (ICANON | ECHO | ISIG), 0u) << rate;
        EXPECT_TRUE(port.ClosePort());
    }
}

TEST_F(ZoUARTPty, OpenedPortIsBlockingAndReadReturnsAtOnceWhenIdle) {
    ASSERT_TRUE(port.OpenPort());
    // The driver opens non-blocking, and SetConfig must have cleared O_NONBLOCK again.
    EXPECT_EQ(fcntl(PortFd(port), F_GETFL) & O_NONBLOCK, 0);
    unsigned char buffer[16];
    // With VMIN 0 and VTIME 0 and nothing waiting, the read returns 0 rather than blocking.
    EXPECT_EQ(port.ReadFifo(buffer, sizeof(buffer)), 0);
}

// An unplugged port (the pty's master closed) is no idle line: once what arrived before was read,
// reads fail with errno telling why, as writes do, so a read-only link knows to reopen.
TEST_F(ZoUARTPty, ReadOnAnUnpluggedPortFails) {
    ASSERT_TRUE(port.OpenPort());
    ASSERT_EQ(write(pty.master(), "ok", 2), 2);
    EXPECT_EQ(ReadExactly(PortFd(port), 2, ReadPort, &port), (std::vector<uint8_t>{'o', 'k'}));
    unsigned char buffer[16];
    // The idle read returns 0 while the line is up, which is what the EIO reads after the hang-up
    // must differ from.
    EXPECT_EQ(port.ReadFifo(buffer, sizeof(buffer)), 0);  // idle
    pty.CloseMaster();
    // Three reads show that EIO persists and is not reported only once.
    for (int read = 0; read < 3; ++read) {
        errno = 0;
        EXPECT_EQ(port.ReadFifo(buffer, sizeof(buffer)), -1) << read;
        EXPECT_EQ(errno, EIO) << read;
    }
    EXPECT_EQ(port.WriteFifo(buffer, 1), -1);
}

// A write to a full line waits for room; a device program's 1 ms tick (a handler that does not
// restart system calls) ends no such wait: the write goes on and takes bytes once the far side
// reads, instead of failing before any byte went.
TEST_F(ZoUARTPty, WriteToAFullLineOutlastsATick) {
    ASSERT_TRUE(port.OpenPort());
    int const fd = PortFd(port);
    // Fill the line until it takes no more, also once the terminal moved what it holds on.
    int const flags = fcntl(fd, F_GETFL);
    // The test fills the line non-blocking so that its own writes cannot hang. A round of writes
    // repeats every 20 ms until it adds nothing, because the pty keeps taking bytes as it moves
    // them along: filled starts at 0, before starts at SIZE_MAX, and the loop ends once a whole
    // round leaves filled unchanged.
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::vector<unsigned char> fill(4096, 'f');
    size_t filled = 0;
    for (size_t before = SIZE_MAX; before != filled; usleep(20000)) {
        before = filled;
        for (ssize_t n; (n = write(fd, fill.data(), fill.size())) > 0;) {
            filled += static_cast<size_t>(n);
        }
    }
    // Blocking again, so the WriteFifo below has to wait for room.
    fcntl(fd, F_SETFL, flags);
    ASSERT_GT(filled, 0u);
    std::atomic<bool> written{false};
    // The drain thread empties the master in 1 ms polls until the write is reported done, giving
    // up after 2000 rounds so that a stuck write cannot keep the thread alive forever.
    std::thread drain([&] {
        usleep(100000);  // the write is blocked meanwhile, and ticked 100 times
        std::vector<uint8_t> chunk(4096);
        for (int round = 0; round < 2000 && !written.load(); ++round) {
            pollfd p{pty.master(), POLLIN, 0};
            if (poll(&p, 1, 1) > 0) (void)!read(pty.master(), chunk.data(), chunk.size());
        }
    });
    unsigned char data[64];
    std::memset(data, 'd', sizeof data);
    int result = 0;
    {
        // The tick lives only in this scope, so only the blocked write is exposed to it.
        TickSignal tick(0);
        ASSERT_TRUE(tick.Armed());
        errno = 0;
        result = port.WriteFifo(data, sizeof data);
    }
    // Stops the drain, which would otherwise keep reading for its full round limit.
    written.store(true);
    drain.join();
    // Any positive count passes, since a write on a full line may take only part of the data.
    EXPECT_GT(result, 0) << std::strerror(errno);
}

TEST_F(ZoUARTPty, SecondOpenFailsAndKeepsTheFirstDescriptor) {
    ASSERT_TRUE(port.OpenPort());
    int first = PortFd(port);
    // OpenPort sees a holder that is already 0 or above and refuses before opening anything, so
    // the first descriptor stays.
    EXPECT_FALSE(port.OpenPort());
    EXPECT_EQ(PortFd(port), first);
    EXPECT_TRUE(port.ClosePort());
    // After the first close the holder is -1, so a second close reports false.
    EXPECT_FALSE(port.ClosePort());
    EXPECT_FALSE(port.IsPortOpened());
    ASSERT_TRUE(port.OpenPort());  // and again after a close
}

TEST_F(ZoUARTPty, WriteAndReadOnAClosedPortFail) {
    unsigned char data[4] = {1, 2, 3, 4};
    // After Init the holder is -1, so both calls return -1 without any system call; the poll
    // confirms that nothing reached the master.
    EXPECT_EQ(port.WriteFifo(data, sizeof(data)), -1);
    EXPECT_EQ(port.ReadFifo(data, sizeof(data)), -1);
    pollfd p{pty.master(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "nothing reached the line";
}

TEST_F(ZoUARTPty, RefusedSettingsLeaveThePortOpenAndUnchanged) {
    struct Case {
        int dataBits;
        int baudRate;
    } const cases[] = {{8, 14400}, {9, 9600}, {4, 9600}};
    for (Case const& c : cases) {
        termios before{};
        // The attributes are taken through the test's own slave descriptor, which is the same
        // terminal the port opens.
        ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);
        config.Set(c.dataBits, c.baudRate, 0, 1);
        port.Exit();
        port.Init(config.config());
        EXPECT_FALSE(port.OpenPort()) << c.dataBits << " bits at " << c.baudRate;
        EXPECT_TRUE(port.IsPortOpened());
        // O_NONBLOCK is cleared even though the settings were refused.
        EXPECT_EQ(fcntl(PortFd(port), F_GETFL) & O_NONBLOCK, 0);
        termios after{};
        ASSERT_EQ(tcgetattr(pty.slave(), &after), 0);
        // BuildAttributes refuses before tcsetattr runs, so the terminal's record is byte for byte
        // unchanged.
        EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0);
        EXPECT_TRUE(port.ClosePort());
    }
}

// Interrupts a read that waits, so a fault shows as a failed expectation instead of a hang.
class ReadGuard {
public:
    ReadGuard() {
        s_Fired = 0;
        struct sigaction wake {};
        // A lambda without captures converts to a plain handler; sa_flags stays 0, so a waiting
        // read returns EINTR instead of restarting.
        wake.sa_handler = [](int) { s_Fired = 1; };  // no SA_RESTART: a waiting read returns
        sigaction(SIGALRM, &wake, &m_previous);
        // A read still waiting after two seconds is cut short and Fired reports it.
        alarm(2);
    }
    ~ReadGuard() {
        // The alarm is cancelled before the old handler comes back, so a late SIGALRM cannot reach
        // that handler.
        alarm(0);
        sigaction(SIGALRM, &m_previous, nullptr);
    }
    // Whether a read had to be cut short.
    static bool Fired() { return s_Fired != 0; }

private:
    static volatile sig_atomic_t s_Fired;
    struct sigaction m_previous {};
};

volatile sig_atomic_t ReadGuard::s_Fired = 0;

// A refused setting leaves a fresh pty's own attributes (canonical mode, VMIN 1) and a blocking
// descriptor; reads still never wait: an idle line, or a line without a whole line of text
// waiting, reads 0, and an unplugged one fails with EIO.
TEST_F(ZoUARTPty, ReadAfterRefusedSettingsNeverWaits) {
    struct Case {
        int dataBits;
        int baudRate;
        char const* pending;  // written to the line before the reads
    } const cases[] = {{8, 250001, ""}, {9, 9600, ""}, {4, 9600, "x"}, {8, 14400, "partial"}};
    for (Case const& c : cases) {
        // Each case gets a fresh pty, so the refused port keeps that pty's default attributes.
        Pty line;
        ASSERT_GE(line.master(), 0);
        UartConfig settings{line.path()};
        settings.Set(c.dataBits, c.baudRate, 0, 1);
        ZoUART refused;
        refused.Init(settings.config());
        EXPECT_FALSE(refused.OpenPort()) << c.dataBits << " bits at " << c.baudRate;
        ASSERT_TRUE(refused.IsPortOpened());
        size_t const length = std::strlen(c.pending);
        ASSERT_EQ(write(line.master(), c.pending, length), static_cast<ssize_t>(length));
        unsigned char buffer[16];
        {
            ReadGuard guard;
            errno = 0;
            EXPECT_EQ(refused.ReadFifo(buffer, sizeof(buffer)), 0)
                << c.baudRate << " '" << c.pending << "': errno " << errno;
            // The master is closed inside the guard, so the EIO read is guarded as well.
            line.CloseMaster();
            errno = 0;
            EXPECT_EQ(refused.ReadFifo(buffer, sizeof(buffer)), -1) << c.baudRate;
            EXPECT_EQ(errno, EIO) << c.baudRate;
        }
        refused.Exit();
    }
}

// The line's last user left it non-canonical with VMIN above 0 and an inter-byte timer, and this
// port's setting is refused, so those attributes stay. A byte that waits is read at once: the
// read neither waits for VMIN bytes nor for the timer to run out.
TEST_F(ZoUARTPty, ReadAfterRefusedSettingsTakesWhatWaitsWhateverVminAndVtime) {
    struct Case {
        int dataBits;
        int baudRate;
        cc_t vmin;
        cc_t vtime;  // tenths of a second
    } const cases[] = {{8, 250000, 255, 20}, {8, 250000, 255, 100}, {9, 9600, 2, 100}};
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "VMIN " << int{c.vmin} << " VTIME " << int{c.vtime}
                                        << ", " << c.dataBits << " bits at " << c.baudRate);
        Pty line;
        ASSERT_GE(line.master(), 0);
        termios left{};
        ASSERT_EQ(tcgetattr(line.slave(), &left), 0);
        // Raw mode with a large VMIN and an inter-byte timer stands for what a previous user left
        // on the line.
        cfmakeraw(&left);
        left.c_cc[VMIN] = c.vmin;
        left.c_cc[VTIME] = c.vtime;
        ASSERT_EQ(tcsetattr(line.slave(), TCSANOW, &left), 0);
        UartConfig settings{line.path()};
        settings.Set(c.dataBits, c.baudRate, 0, 1);
        ZoUART refused;
        refused.Init(settings.config());
        EXPECT_FALSE(refused.OpenPort());
        ASSERT_TRUE(refused.IsPortOpened());
        ASSERT_EQ(write(line.master(), "a", 1), 1);
        pollfd waiting{PortFd(refused), POLLIN, 0};
        // The test waits until the byte is readable, because ReadFifo polls with a zero timeout
        // and would otherwise return 0.
        ASSERT_EQ(poll(&waiting, 1, 2000), 1);
        unsigned char buffer[16] = {};
        {
            ReadGuard guard;
            EXPECT_EQ(refused.ReadFifo(buffer, sizeof(buffer)), 1);
            EXPECT_FALSE(ReadGuard::Fired()) << "the read waited";
        }
        EXPECT_EQ(buffer[0], 'a');
        // Once the byte has been taken, the zero-timeout poll finds nothing and the read returns 0
        // again.
        EXPECT_EQ(refused.ReadFifo(buffer, sizeof(buffer)), 0);  // idle again
        refused.Exit();
    }
}

TEST_F(ZoUARTPty, OpenOfAMissingDeviceFails) {
    UartConfig missing("/nonexistent/tty");
    ZoUART other;
    other.Init(missing.config());
    // The open fails, and OpenPort puts the holder back to -1, so IsPortOpened stays false.
    EXPECT_FALSE(other.OpenPort());
    EXPECT_FALSE(other.IsPortOpened());
    other.Exit();
}

TEST_F(ZoUARTPty, InitAgainClosesTheOpenPortFirst) {
    ASSERT_TRUE(port.OpenPort());
    int fd = PortFd(port);
    // Init starts with the driver's Exit, so the open descriptor is closed and a fresh -1 holder
    // is made.
    port.Init(config.config());
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the first descriptor was closed";
    EXPECT_FALSE(port.IsPortOpened());
    EXPECT_TRUE(port.OpenPort());
}

TEST_F(ZoUARTPty, ExitClosesThePortAndMayRepeat) {
    ASSERT_TRUE(port.OpenPort());
    int fd = PortFd(port);
    port.Exit();
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    // EBADF comes from the fcntl on the closed descriptor.
    EXPECT_EQ(errno, EBADF);
    // Exit deletes the holder and nulls it, so the second Exit returns at once and the write sees
    // no descriptor.
    EXPECT_EQ(port.Configuration().portDescriptor, nullptr);
    port.Exit();
    unsigned char byte = 0;
    EXPECT_EQ(port.WriteFifo(&byte, 1), -1);
    EXPECT_FALSE(port.IsPortOpened());
}

TEST(ZoUARTDriver, BuildsRawAttributesForEachFraming) {
    struct Case {
        int dataBits;
        int parity;
        int stopBits;
        tcflag_t size;
        tcflag_t parityFlags;
        bool twoStops;
    } const cases[] = {
        {7, 2, 3, CS7, PARENB, true}, {7, 1, 1, CS7, PARENB | PARODD, false},
        {8, 0, 1, CS8, 0, false},     {8, 1, 3, CS8, PARENB | PARODD, true},
        {8, 5, 2, CS8, 0, false},     {5, 2, 0, CS5, PARENB, false},
        {6, 0, 3, CS6, 0, true},
    };
    for (Case const& c : cases) {
        ZoUARTDriver::tConfiguration config{};
        config.dataBits = c.dataBits;
        config.baudRate = 57600;
        config.parity = c.parity;
        config.stopBits = c.stopBits;
        termios t;
        // With every bit set, the test checks that the input, output and local flags are cleared,
        // that the driver's own control bits are set as chosen, and that unrelated control bits
        // such as HUPCL are kept.
        std::memset(&t, 0xFF, sizeof(t));  // every flag set: all that is not ours must go or stay
        ASSERT_TRUE(ZoUARTDriver::BuildAttributes(config, t));
        SCOPED_TRACE(testing::Message()
                     << c.dataBits << " bits, parity " << c.parity << ", stop " << c.stopBits);
        EXPECT_EQ(t.c_iflag, 0u);
        EXPECT_EQ(t.c_oflag, 0u);
        EXPECT_EQ(t.c_lflag, 0u);
        EXPECT_EQ(t.c_cflag & CSIZE, c.size);
        EXPECT_EQ(t.c_cflag & (PARENB | PARODD), c.parityFlags);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStops);
        EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
        EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
        EXPECT_NE(t.c_cflag & HUPCL, 0u) << "other control flags are kept";
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cc[VTIME], 0);
        EXPECT_EQ(cfgetospeed(&t), speed_t(B57600));
        EXPECT_EQ(cfgetispeed(&t), speed_t(B57600));
    }
}

TEST(ZoUARTDriver, RefusesUnknownRatesAndDataBitsWithoutTouchingTheRecord) {
    struct Case {
        int dataBits;
        int baudRate;
    } const cases[] = {{8, 14400}, {8, 0}, {8, -9600}, {8, 460800}, {9, 9600}, {4, 9600}};
    for (Case const& c : cases) {
        ZoUARTDriver::tConfiguration config{};
        config.dataBits = c.dataBits;
        config.baudRate = c.baudRate;
        termios t;
        // A byte pattern that makes any write to the record show up in the memcmp.
        std::memset(&t, 0x5A, sizeof(t));
        termios const before = t;
        EXPECT_FALSE(ZoUARTDriver::BuildAttributes(config, t)) << c.dataBits << "/" << c.baudRate;
        EXPECT_EQ(std::memcmp(&t, &before, sizeof(t)), 0);
    }
    speed_t speed;
    EXPECT_FALSE(ZoUARTDriver::SpeedFor(14400, speed));
    EXPECT_TRUE(ZoUARTDriver::SpeedFor(57600, speed));
    EXPECT_EQ(speed, speed_t(B57600));
}

TEST(ZoUARTDriver, OperationsBeforeInitFailQuietly) {
    // A value-initialised record has a null holder, so every operation fails and Exit does
    // nothing.
    ZoUARTDriver::tConfiguration config{};
    unsigned char byte = 0;
    EXPECT_FALSE(ZoUARTDriver::OpenPort(config));
    EXPECT_FALSE(ZoUARTDriver::SetConfig(config));
    EXPECT_FALSE(ZoUARTDriver::IsPortOpened(config));
    EXPECT_FALSE(ZoUARTDriver::ClosePort(config));
    EXPECT_EQ(ZoUARTDriver::WriteFifo(config, &byte, 1), -1);
    EXPECT_EQ(ZoUARTDriver::ReadFifo(config, &byte, 1), -1);
    ZoUARTDriver::Exit(config);
}

TEST(ZoUART, HostInterruptOperationsDoNothing) {
    ZoUART port;
    // A marker value, to show that ReadRxData leaves its argument as it was.
    unsigned short data = 0xBEEF;
    EXPECT_EQ(port.ReadRxData(data), 0);
    EXPECT_EQ(data, 0xBEEF);
    port.EnableInterrupts(1, kZaosInterruptPriority0, kZaosInterruptPriority15);
    port.RegisterInterruptCallback(nullptr);
    port.UnregisterInterruptCallback(nullptr);
    EXPECT_EQ(port.GetFeatures(), 1u);
    // This port never saw Init, so the holder is still the null set by the constructor.
    EXPECT_EQ(port.Configuration().portDescriptor, nullptr);
}

TEST(ZoUARTFactories, ExistBeforeMainAndMakeNodesByName) {
    int owner = 0;
    ZiNode* node = ZoNodeFactory::Create(zaos::string("ZoUART"), 2, &owner);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->GetClassId(), 14u);
    // The node's name is the class name followed by the instance number.
    EXPECT_STREQ(node->GetName().buffer, "ZoUART2");
    EXPECT_EQ(node->GetOwner(), &owner);
    auto* port = dynamic_cast<ZoUART*>(node);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->Configuration().instance, 2);
    EXPECT_EQ(port->Configuration().portPath.length, 0);
    // The instance can then be looked up by that name in the "dev" namespace.
    EXPECT_EQ(ZoNodeFactory::GetInstance(zaos::string("ZoUART2"), zaos::string("dev")), node);
    delete node;

    ZiNode* tunnelNode = ZoNodeFactory::Create(zaos::string("ZoUARTInterrupt"), 1, nullptr);
    ASSERT_NE(tunnelNode, nullptr);
    EXPECT_EQ(tunnelNode->GetClassId(), 39u);
    EXPECT_EQ(ZoNodeFactory::GetInstance(zaos::string("ZoUARTInterrupt1"), zaos::string("tunnel")),
              tunnelNode);
    auto* tunnel = dynamic_cast<ZoUARTInterrupt*>(tunnelNode);
    ASSERT_NE(tunnel, nullptr);
    EXPECT_EQ(tunnel->GetDirection(), ZiModule::kPipeBoth);
    EXPECT_EQ(tunnel->GetModule(), nullptr);
    EXPECT_EQ(tunnel->GetTranslator(), nullptr);
    EXPECT_EQ(tunnel->GetSyncMode(), 0);
    EXPECT_EQ(tunnel->Init(ZiNodeConfig()), 1);
    EXPECT_EQ(tunnel->GetFeatures(), 0xFFFFFFFFu);
    EXPECT_EQ(tunnel->RqTransfer(), -1);
    EXPECT_EQ(tunnel->OnInit(), -1);
    EXPECT_EQ(tunnel->OnExit(), -1);
    // The factory slot is indexed by class id, and 39 is the tunnel's id; destroying instance 1
    // removes it from the lookup.
    ZoNodeFactory::g_pFactories[39]->Destroy(1);
    EXPECT_EQ(ZoNodeFactory::GetInstance(zaos::string("ZoUARTInterrupt1"), zaos::string("tunnel")),
              nullptr);
}

// A port named through a link in a sticky folder open to all (a virtual port's link in /tmp): as
// with every file the framework writes, another user's link there is not followed, so it cannot
// send the port's writes (a serial log) to a file of its choosing; the writer's own link is.
TEST(ZoUARTSharedFolder, AnotherUsersLinkInAStickyFolderIsNotOpened) {
    struct Case {
        char const* what;
        uid_t planter;
        bool toPort;  // else to root's precious file
        bool opened;
    };
    // 65534 is just a uid other than root, while 0 is root itself; changing to these ids in the
    // child needs root, so the test has to run as root.
    Case const cases[] = {
        {"another user's link to root's file", 65534, false, false},
        {"another user's link to the port", 65534, true, false},
        {"root's own link to the port", 0, true, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Pty pty;
        ASSERT_GE(pty.master(), 0);
        TempFolder const folder("zouart_shared_");
        ASSERT_FALSE(folder.path().empty());
        // The folder and the precious file belong to the user running the test, and only that user
        // can read or write the file.
        ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
        std::string const precious = folder.path() + "/precious";
        std::ofstream(precious) << "precious\n";
        ASSERT_EQ(chmod(precious.c_str(), 0600), 0);
        std::string const shared = folder.path() + "/shared";
        ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
        // The shared folder is world-writable with the sticky bit, like /tmp.
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
        std::string const link = shared + "/ttyV0";
        std::string const target = c.toPort ? pty.path() : precious;
        pid_t const planter = fork();
        // The child plants the link under the chosen ids. The group is changed before the user,
        // because after dropping to another uid it could no longer change its group.
        if (planter == 0) {
            bool const as = setresgid(c.planter, c.planter, c.planter) == 0 &&
                            setresuid(c.planter, c.planter, c.planter) == 0;
            // _exit keeps the child from running the parent's exit handlers or flushing its copied
            // buffers.
            _exit(as && symlink(target.c_str(), link.c_str()) == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(planter, &status, 0), planter);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

        UartConfig config(link);
        ZoUART port;
        port.Init(config.config());
        EXPECT_EQ(port.OpenPort(), c.opened);
        EXPECT_EQ(port.IsPortOpened(), c.opened);
        unsigned char line[] = "line from the device\n";
        // The write is attempted in every case; when the open was refused the holder is -1 and it
        // returns -1.
        int const written = port.WriteFifo(line, sizeof line - 1);
        // In every case the precious file keeps its content, so nothing written through the link
        // reached it.
        EXPECT_EQ(ReadFile(precious), "precious\n");
        if (c.opened) {
            EXPECT_EQ(written, static_cast<int>(sizeof line - 1));
            int master = pty.master();
            std::vector<uint8_t> const got = ReadExactly(master, sizeof line - 1, ReadFd, &master);
            EXPECT_EQ(std::string(got.begin(), got.end()), "line from the device\n");
        } else {
            EXPECT_EQ(written, -1);
        }
        port.Exit();
    }
}

}  // namespace
