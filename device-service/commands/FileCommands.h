// The token's file commands: SELECT (00 A4), READ BINARY (00 B0) and UPDATE
// BINARY (00 D6).
//
// SELECT 00 A4 00 00|0C 02 <file id> selects an elementary file the token has,
// the master folder 3F00 or the application folder DF20; file 0000 is another
// name for A312 and DDFF for DF20. 6A82 for a file the token lacks, 6A86 for
// other P1 P2, 6700 unless Lc is 2.
//
// READ and UPDATE take the offset from P1 P2 (16 bits: the block files reach
// past 32767, so no short file ids) and work on the current elementary file
// (6986 when there is none). Short and extended Lc/Le forms are both taken.
// READ: 6B00 for an offset at or past the end; Le 00/0000 reads to the end
// (within one reply); a longer Le than the file holds returns what there is
// with 6282; an Le beyond one reply (16382 bytes) gives 6700.
// UPDATE: 6B00 for an offset at or past the end, 6A84 when the data would run
// past the end (files never grow), 6700 without data. A successful UPDATE
// renews the device status time.
#pragma once

namespace devsvc {

class CommandTable;

class FileCommands {
public:
    static void Register(CommandTable& table);
};

} // namespace devsvc
