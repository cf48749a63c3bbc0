// A 2048-bit RSA SubjectPublicKeyInfo (DER, hex) from the blind RSA fixtures, for tests and fuzz
// targets that need a usable issuer key whose private half they never use.
#pragma once

#include <string_view>

namespace zq::testing {

inline constexpr std::string_view kFixtureRsaSpkiHex =
    "30820122300d06092a864886f70d01010105000382010f003082010a0282010100d3226aa9a95e3c1184206b10"
    "c3587234267181c490e86c29c576b988c29cefab6826ca5507410fc01fb626125e1fb9ed8c9b4e813ce49b6e00"
    "9b6e45f3e7fd86d905361632235e874930b823a529ce7e72adca15006a63c356a14070d96c509753b1eae3a851"
    "39ecbfce59a62171825e61f229308c5efa35be823d198bdb8c442681af621565ac6604fc63892e8116971acae7"
    "f57b116ca4ee8bb695c02bb8bf2634294e20f600adcc71be75830a7c3e48fee3badd7a7ccef5ef43eb0e6de13f"
    "bc614395f7fa31f6287fa5fe6c4bd546e03d69ec2bdc5cccc6e9e7688b17401c5c9aae7a3b735d98ee02955a3c"
    "021aff3caf0d7f969a4f729e06baef17fe19310203010001";

}  // namespace zq::testing
