// attach_drive DRIVE.img: attaches a drive (made as a 306x8 drive of 512-byte sectors when
// missing) to unit 0 of a simulated VM7400 card and, through the card's ports and the 8237
// as a PC program would, sends it the drive characteristics and reads block 0 by DMA on
// channel 3. The card prints one trace line per command on standard output.
#include <machine/machine.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

using sim::Dma8237;
using sim::Machine;
using sim::Vm7400Card;

constexpr uint8_t kPhaseMask =
    Vm7400Card::kStatusRequest | Vm7400Card::kStatusToCard | Vm7400Card::kStatusCommand;

// Polls the status port until the card shows `phase`; false when it shows no request for
// long (a card that has stopped answering).
bool wait_for(Machine& machine, uint8_t phase) {
    for (int polls = 0; polls < 1000000; ++polls)
        if ((machine.in(Vm7400Card::kStatusPort)&kPhaseMask) == phase)
            return true;
    return false;
}

// Six command bytes, each when the card asks for a command byte.
bool send_command(Machine& machine, const uint8_t (&cdb)[6]) {
    for (uint8_t byte : cdb) {
        if (!wait_for(machine, kPhaseMask))
            return false;
        machine.out(Vm7400Card::kDataPort, byte);
    }
    return true;
}

// The completion status byte: 0 when the command succeeded.
int completion(Machine& machine) {
    constexpr uint8_t kStatusPhase = Vm7400Card::kStatusRequest | Vm7400Card::kStatusCommand;
    if (!wait_for(machine, kStatusPhase))
        return -1;
    return machine.in(Vm7400Card::kDataPort);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: attach_drive DRIVE.img\n");
        return 64;
    }
    std::string error;
    sim::Geometry geometry; // 306x8, 512-byte sectors
    std::unique_ptr<sim::DriveImage> drive = sim::DriveImage::open(argv[1], &geometry, &error);
    if (!drive) {
        std::fprintf(stderr, "attach_drive: %s\n", error.c_str());
        return 74;
    }
    Machine machine;
    machine.card.attach(0, drive.get());
    machine.card.set_trace(stdout);

    // Drive characteristics, unit 0: step width 1, step period 1, step mode 0, last head 7,
    // last cylinder 305 (0x0131), reduced-write cylinder 128.
    const uint8_t characteristics[6] = {Vm7400Card::kOpDriveCharacteristics, 0, 0, 0, 3, 0};
    const uint8_t values[10] = {1, 1, 0, 7, 0x01, 0x31, 0x80, 0, 0, 0};
    if (!send_command(machine, characteristics))
        return 1;
    for (uint8_t value : values) {
        if (!wait_for(machine, Vm7400Card::kStatusRequest | Vm7400Card::kStatusToCard))
            return 1;
        machine.out(Vm7400Card::kDataPort, value);
    }
    if (completion(machine) != 0)
        return 1;

    // Read block 0 into a buffer of the program's heap. Channel 3 is masked and programmed
    // first: unmasked, it would move data at once with whatever its registers held.
    uint32_t size = drive->geometry().sector_size;
    uint8_t* buffer = machine.memory.allocate(size);
    uint32_t physical =
        machine.memory.physical_base() + static_cast<uint32_t>(buffer - machine.memory.segment());
    machine.out(Dma8237::kSingleMask, 0x04 | Machine::kDiskChannel);
    machine.out(Dma8237::kClearFlipFlop, 0);
    machine.out(Dma8237::kMode, Dma8237::kModeSingle | Dma8237::kTransferWrite | 3);
    machine.out(Dma8237::kAddress3, static_cast<uint8_t>(physical));
    machine.out(Dma8237::kAddress3, static_cast<uint8_t>(physical >> 8));
    machine.out(Machine::kPagePorts[Machine::kDiskChannel], static_cast<uint8_t>(physical >> 16));
    machine.out(Dma8237::kCount3, static_cast<uint8_t>(size - 1));
    machine.out(Dma8237::kCount3, static_cast<uint8_t>((size - 1) >> 8));
    const uint8_t read[6] = {Vm7400Card::kOpRead, 0, 0, 0, 1, 0};
    if (!send_command(machine, read))
        return 1;
    machine.out(Dma8237::kSingleMask, Machine::kDiskChannel); // unmask: the 8237 serves DREQ
    int status = completion(machine);
    machine.out(Dma8237::kSingleMask, 0x04 | Machine::kDiskChannel);
    std::fflush(stdout);
    if (status != 0)
        return 1;
    std::fprintf(stderr, "block 0 begins %02X %02X; %u stray DMA bytes\n", buffer[0], buffer[1],
                 machine.memory.strays().total());
    return machine.memory.strays().total() == 0 ? 0 : 1;
}
