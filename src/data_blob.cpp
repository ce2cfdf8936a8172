// Embeds data/tables.bin (generated float64 arrays) as read-only data of the library: nothing is
// parsed, decompressed or copied at import.

#ifndef UMBRA_TABLES_BIN
#error "UMBRA_TABLES_BIN must name data/tables.bin"
#endif

__asm__(
    ".section .rodata\n"
    ".balign 16\n"
    ".globl umbra_tables_bin\n"
    ".hidden umbra_tables_bin\n"
    ".type umbra_tables_bin, @object\n"
    "umbra_tables_bin:\n"
    ".incbin \"" UMBRA_TABLES_BIN
    "\"\n"
    "umbra_tables_bin_end:\n"
    ".size umbra_tables_bin, umbra_tables_bin_end - umbra_tables_bin\n"
    ".globl umbra_tables_bin_size\n"
    ".hidden umbra_tables_bin_size\n"
    ".balign 8\n"
    "umbra_tables_bin_size:\n"
    ".quad umbra_tables_bin_end - umbra_tables_bin\n"
    ".previous\n");
