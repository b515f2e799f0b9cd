#include "zaos/serial/ZoUARTDriver.h"

#include "zaos/files/ZoFileReplacement.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

namespace {

struct SpeedEntry {
    int bitsPerSecond;
    speed_t speed;
};

constexpr SpeedEntry kSpeeds[] = {
    {50, B50},       {75, B75},         {110, B110},       {134, B134},     {150, B150},
    {200, B200},     {300, B300},       {600, B600},       {1200, B1200},   {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200}, {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400},
};

tcflag_t CharacterSize(int dataBits) {
    switch (dataBits) {
        case 5:
            return CS5;
        case 6:
            return CS6;
        case 7:
            return CS7;
        default:
            return CS8;
    }
}

int Descriptor(ZoUARTDriver::tConfiguration const& config) {
    return config.portDescriptor != nullptr ? *config.portDescriptor : -1;
}

}  // namespace

bool ZoUARTDriver::SpeedFor(int bitsPerSecond, speed_t& speed) {
    for (SpeedEntry const& entry : kSpeeds) {
        if (entry.bitsPerSecond == bitsPerSecond) {
            speed = entry.speed;
            return true;
        }
    }
    return false;
}

bool ZoUARTDriver::BuildAttributes(tConfiguration const& config, termios& attributes) {
    speed_t speed;
    if (!SpeedFor(config.baudRate, speed)) return false;
    if (config.dataBits < 5 || config.dataBits > 8) return false;

    termios raw = attributes;
    raw.c_iflag = 0;
    raw.c_oflag = 0;
    raw.c_lflag = 0;
    raw.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS);
    raw.c_cflag |= CharacterSize(config.dataBits) | CLOCAL | CREAD;
    if (config.parity == kParityOdd) {
        raw.c_cflag |= PARENB | PARODD;
    } else if (config.parity == kParityEven) {
        raw.c_cflag |= PARENB;
    }
    if (config.stopBits == kTwoStopBits) raw.c_cflag |= CSTOPB;
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (cfsetispeed(&raw, speed) != 0 || cfsetospeed(&raw, speed) != 0) return false;
    attributes = raw;
    return true;
}

bool ZoUARTDriver::Init(tConfiguration& config) {
    config.portDescriptor = new int(-1);
    return true;
}

void ZoUARTDriver::Exit(tConfiguration& config) {
    if (config.portDescriptor == nullptr) return;
    if (*config.portDescriptor >= 0) close(*config.portDescriptor);
    delete config.portDescriptor;
    config.portDescriptor = nullptr;
}

bool ZoUARTDriver::OpenPort(tConfiguration& config) {
    if (config.portDescriptor == nullptr || *config.portDescriptor >= 0) return false;
    if (config.portPath.buffer == nullptr) return false;
    // The opener of every file the framework writes: another user's link or file in a shared
    // folder (a virtual port's link in /tmp) is refused, so the port's writes cannot be sent to a
    // file of its choosing. It opens non-blocking, so a modem line without carrier cannot hold
    // the open, and is never a FIFO.
    int fd = ZoFileReplacement::OpenInPlace(config.portPath.buffer, O_RDWR);
    *config.portDescriptor = fd;
    if (fd < 0) {
        *config.portDescriptor = -1;
        return false;
    }
    tcflush(fd, TCIOFLUSH);
    return true;
}

bool ZoUARTDriver::SetConfig(tConfiguration& config) {
    int fd = Descriptor(config);
    if (fd < 0) return false;
    termios attributes;
    std::memset(&attributes, 0, sizeof(attributes));
    bool applied = tcgetattr(fd, &attributes) == 0 && BuildAttributes(config, attributes) &&
                   tcsetattr(fd, TCSANOW, &attributes) == 0;
    // Back to blocking mode; VMIN 0 and VTIME 0 still make reads return at once.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return applied;
}

bool ZoUARTDriver::IsPortOpened(tConfiguration const& config) {
    return Descriptor(config) >= 0;
}

bool ZoUARTDriver::ClosePort(tConfiguration& config) {
    if (Descriptor(config) < 0) return false;
    close(*config.portDescriptor);
    *config.portDescriptor = -1;
    return true;
}

int ZoUARTDriver::WriteFifo(tConfiguration& config, unsigned char* data, unsigned length) {
    int fd = Descriptor(config);
    if (fd < 0) return -1;
    // A signal handler that ran while the write waited for room, before any byte went, does
    // not fail it: the write is made again.
    ssize_t written;
    for (;;) {
        written = write(fd, data, length);
        if (written >= 0 || (errno != EINTR && errno != EAGAIN)) break;
        // A read elsewhere (the logger writes to a port its program reads) holds the shared
        // descriptor non-blocking for a moment: the write still waits for room.
        pollfd room{fd, POLLOUT, 0};
        if (errno == EAGAIN) poll(&room, 1, -1);
    }
    return static_cast<int>(written);
}

int ZoUARTDriver::ReadFifo(tConfiguration& config, unsigned char* buffer, unsigned size) {
    int fd = Descriptor(config);
    if (fd < 0) return -1;
    // Look before reading: whatever the port's attributes (a refused SetConfig leaves the old
    // ones, canonical mode or VMIN above 0, on a blocking descriptor), a read only follows
    // when the terminal says it will not wait.
    pollfd state{fd, POLLIN, 0};
    int const ready = poll(&state, 1, 0);
    if (ready < 0) return -1;
    if (ready == 0 || size == 0) return 0;
    // Readable is not enough: with VMIN above 0 a blocking read of a waiting byte goes on for
    // VMIN bytes, its inter-byte timer restarting with each. The read itself is non-blocking;
    // the descriptor is put back as it was, so writes still wait for room.
    int const flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
    ssize_t n = read(fd, buffer, size);
    int const error = errno;
    fcntl(fd, F_SETFL, flags);
    errno = error;
    if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) n = 0;
    // A hung-up terminal also reports POLLIN, and then reads as empty: no idle line.
    if (n != 0 || (state.revents & (POLLHUP | POLLERR)) == 0) return static_cast<int>(n);
    errno = EIO;
    return -1;
}

unsigned ZoUARTDriver::GetFeatures(tConfiguration&) {
    return 1;
}

void ZoUARTDriver::EnableInterrupts(tConfiguration&, unsigned, eZaosInterruptPriority,
                                    eZaosInterruptPriority) {}
void ZoUARTDriver::DisableInterrupts(tConfiguration&, unsigned) {}
void ZoUARTDriver::RegisterInterruptCallback(tConfiguration&, ZiModuleTunnel*) {}
void ZoUARTDriver::UnregisterInterruptCallback(tConfiguration&, ZiModuleTunnel*) {}
int ZoUARTDriver::ReadRxData(tConfiguration&, unsigned short&) {
    return 0;
}
