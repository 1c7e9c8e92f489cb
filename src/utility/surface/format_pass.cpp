#include "utility/surface/format_pass.h"

#include "utility/controller/command_execution.h"
#include "utility/controller/controller_ports.h"
#include "utility/params/param_table.h"
#include "utility/platform.h"
#include "utility/surface/work_buffers.h"

namespace vm7400 {

int16_t format_unit() {
    con_printf("\033[u\033[K");
    con_printf("Press enter to begin formating ");
    // Whatever is typed, the whole line starts the format; so does the end of input.
    int16_t c;
    do {
        c = read_console_byte();
    } while (c != '\n' && c != -1);
    con_printf("\033[u\033[KFormatting...");
    return format_drive();
}

int16_t format_drive() {
    // Block address 0: the one command formats the whole unit.
    fill_command_block(OP_FORMAT_DRIVE, 0, static_cast<uint8_t>(param_table[INTERLEAVE].value), 0);
    return run_command(sector_in_buf, sector_out_buf, -1);
}

} // namespace vm7400
