// The SO PIN the tokens are issued with: one 16-byte value for the whole
// system, which the bank adapter's re-initialisation and the PIN pad
// library's initialisation hand to the token. It is a shared secret of every
// issued token, not a secret of any one of them (see skf/README.md, "The fixed
// SO PIN"); it is never written to a trace or a log.
#pragma once

namespace Pinpad::Issued {

inline constexpr unsigned char kSoPin[16] = {'M', 'P', 'H', 'V', 'X', '-', 'S', 'O',
                                             '-', 'P', 'I', 'N', '-', '0', '0', '1'};

} // namespace Pinpad::Issued
