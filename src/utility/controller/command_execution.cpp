#include "utility/controller/command_execution.h"

#include <cstring>

#include "utility/controller/controller_ports.h"
#include "utility/controller/data_transfer.h"
#include "utility/flow/data_segment.h"
#include "utility/platform.h"

namespace vm7400 {

namespace {

constexpr int16_t CTRL_C = 3;
constexpr int16_t CTRL_S = 0x13;

// Whether this run has brought the card to its idle state yet.
bool controller_settled = false;

// The card is not reset when a program ends, and nothing on it can reset it: a run that
// stopped in the middle of a command leaves the card in that command's data or status
// phase, or still formatting, and the 8237 as that program left it. Before this run's first
// command: channel 3 is masked, so that a data phase left behind cannot move bytes with
// whatever the 8237 holds; a data phase is completed through the data port (bytes offered
// are taken and dropped, bytes asked for are zeros: the sectors of a write cut off that way
// get them); the status byte it ends with, or one that was waiting, is taken and dropped.
// Gives the status that shows the card idle.
uint8_t settle_controller() {
    port_out(DMA_SINGLE_MASK, DMA_MASK_CH3);
    for (;;) {
        uint8_t st = wait_status(STATUS_REQUEST);
        bool to_controller = (st & STATUS_TO_CONTROLLER) != 0;
        if (st & STATUS_COMMAND_PHASE) {
            if (to_controller)
                return st; // idle: it asks for a first command byte
            port_in(CONTROLLER_DATA_PORT);
        } else if (to_controller) {
            port_out(CONTROLLER_DATA_PORT, 0);
        } else {
            port_in(CONTROLLER_DATA_PORT);
        }
    }
}

uint8_t command_byte(int16_t i) {
    switch (i) {
    case 0:
        return command_block.opcode;
    case 1:
        return command_block.unit_address_high;
    case 2:
        return command_block.address_mid;
    case 3:
        return command_block.address_low;
    case 4:
        return command_block.count;
    case 5:
        return command_block.control;
    default:
        // A card that asks for more than six command bytes gets zeros: nothing beyond the
        // block is ever sent.
        return 0;
    }
}

} // namespace

void fill_command_block(uint8_t opcode, int32_t block_address, uint8_t count, uint8_t control) {
    command_block.opcode = opcode;
    command_block.unit_address_high = static_cast<uint8_t>((block_address >> 16) & 0x1F);
    command_block.address_mid = static_cast<uint8_t>(block_address >> 8);
    command_block.address_low = static_cast<uint8_t>(block_address);
    command_block.count = count;
    command_block.control = control;
}

int16_t run_command(uint8_t* in_buf, uint8_t* out_buf, int16_t fatal_on_error) {
    // The unit field has three bits: a unit above 7 would address another drive.
    if (unit_number < 0 || unit_number > HIGHEST_UNIT)
        return -1;
    command_block.unit_address_high =
        static_cast<uint8_t>(command_block.unit_address_high + unit_number * 32);
    return execute_command(in_buf, out_buf, fatal_on_error) == 0 ? 0 : -1;
}

int16_t execute_command(uint8_t* in_buf, uint8_t* out_buf, int16_t fatal_on_error) {
    // One look at the keyboard before the command. Ctrl-C ends the program, as it does in
    // every wait on the card; Ctrl-S pauses until the next key.
    if (key_waiting()) {
        int16_t c = read_key();
        if (c == CTRL_S) {
            while (!key_waiting()) {
            }
            c = read_key();
        }
        if (c == CTRL_C)
            exit_program(1);
    }
    uint8_t st = controller_settled ? wait_status(STATUS_REQUEST) : settle_controller();
    controller_settled = true;
    if ((st & STATUS_COMMAND_PHASE) && !(st & STATUS_TO_CONTROLLER)) {
        // A status byte nobody took (an earlier run ended in mid-command): it is not this
        // command's. Take it, and start the command on the card's next request.
        port_in(CONTROLLER_DATA_PORT);
        wait_status(STATUS_REQUEST);
    }
    send_command_block();
    if (command_block.opcode == OP_READ || command_block.opcode == OP_WRITE)
        dma_transfer(in_buf, out_buf);
    else
        pio_transfer(in_buf, out_buf);
    return check_status(fatal_on_error) != 0 ? -1 : 0;
}

void send_command_block() {
    for (int16_t i = 0;; ++i) {
        uint8_t st = wait_status(STATUS_REQUEST);
        if (!(st & STATUS_TO_CONTROLLER) || !(st & STATUS_COMMAND_PHASE))
            return; // the card has moved on to its data or status phase
        port_out(CONTROLLER_DATA_PORT, command_byte(i));
    }
}

int16_t check_status(int16_t fatal_on_error) {
    uint8_t status = port_in(CONTROLLER_DATA_PORT);
    if (!(status & COMPLETION_ERROR))
        return 0;
    // Fetch the sense bytes with the failed command's bytes 1-5, unit bits included.
    command_block.opcode = OP_REQUEST_SENSE;
    send_command_block();
    pio_transfer(sense_buf, nullptr);
    port_in(CONTROLLER_DATA_PORT); // the request-sense command's own status byte
    if (fatal_on_error) {
        con_printf("\nDrive error \n");
        exit_program(2);
    }
    return -1;
}

uint8_t wait_status(uint8_t bit) {
    for (;;) {
        uint8_t st = port_in(CONTROLLER_STATUS_PORT);
        if (st & bit)
            return st;
        poll_abort();
    }
}

void poll_abort() {
    if (key_waiting() && read_key() == CTRL_C)
        exit_program(1);
}

void reset_command_state() {
    controller_settled = false;
    std::memset(&command_block, 0, sizeof command_block);
    std::memset(sense_buf, 0, sizeof sense_buf);
}

} // namespace vm7400
