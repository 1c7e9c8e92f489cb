// The files of a partition from the command line: ls, get, put, rm and mkdir, over the
// unit layer's file module (unit/fat_files.h). The drive is opened as every command opens
// it: ls and get read it under a shared lock; put, rm and mkdir take it for themselves.
//
//   ls DRIVE P[:PATH] [--json]   a directory (or one file): name, size, date, time,
//                                attributes, and the partition's free bytes
//   get DRIVE P:PATH [OUT]       the file to OUT (its own name in the current directory
//                                when none is given; - for standard output)
//   put DRIVE FILE... P[:DIR]    each FILE, under its own name, into DIR (the root)
//   rm DRIVE P:PATH              a file, or a directory that holds nothing
//   mkdir DRIVE P:PATH           a new directory
#pragma once

#include <string>
#include <vector>

#include "drive/drive_image.h"

namespace img {

bool is_file_command(const std::string& command);

// `words` the command line's words from the command on; `json` for ls.
int run_file_command(const std::vector<std::string>& words, bool json,
                     const sim::Geometry& geometry, unsigned given);

} // namespace img
