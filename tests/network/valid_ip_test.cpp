// Address texts: what counts as an address and the one canonical text each address gets.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "network_control.h"

namespace vorn::network_control {
namespace {

// One row of the table below. The name becomes the last part of the test's name, so it must be
// unique and hold only letters, digits and underscores.
struct IpCase {
    const char* name;
    // A std::string rather than a char pointer, so that a row can hold a NUL. The "inner_nul" row
    // passes 8 bytes; a pointer would stop after 7 and turn it into the valid address 1.2.3.4.
    std::string input;
    // No value means the input must be refused.
    std::optional<std::string> canonical;
};

// GoogleTest finds this through the argument's namespace and prints the row's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const IpCase& c, std::ostream* os) { *os << c.name; }

class ValidIp : public testing::TestWithParam<IpCase> {};

TEST_P(ValidIp, GivesCanonicalTextOrNothing) {
    // A missing result is not equal to an empty text, so giving back "" for a bad input would fail
    // the row too. The input is added to the message because the row's name alone does not show
    // its exact text.
    EXPECT_EQ(_valid_ip(GetParam().input), GetParam().canonical) << "input: " << GetParam().input;
}

// The expected value of the refused rows. It differs from an optional that holds an empty string,
// and it must be declared before the table that uses it.
const std::optional<std::string> NONE;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidIp,
    testing::Values(
        IpCase{"ipv4_plain", "192.0.2.1", "192.0.2.1"},
        IpCase{"ipv4_limits", "0.0.0.0", "0.0.0.0"},
        IpCase{"ipv4_max", "255.255.255.255", "255.255.255.255"},
        IpCase{"ipv4_trimmed", " \t10.0.0.1\r\n", "10.0.0.1"},
        IpCase{"ipv4_leading_zero", "010.1.1.1", NONE},
        IpCase{"ipv4_leading_zero_last", "1.1.1.01", NONE},
        IpCase{"ipv4_octet_too_big", "256.1.1.1", NONE},
        IpCase{"ipv4_four_digits", "1.1.1.1000", NONE},
        IpCase{"ipv4_three_parts", "1.2.3", NONE},
        IpCase{"ipv4_five_parts", "1.2.3.4.5", NONE},
        IpCase{"ipv4_single_number", "16909060", NONE},
        IpCase{"ipv4_hex_octet", "0x7f.0.0.1", NONE},
        IpCase{"ipv4_trailing_dot", "1.2.3.4.", NONE},
        IpCase{"ipv4_sign", "+1.2.3.4", NONE},
        IpCase{"ipv4_inner_space", "1.2. 3.4", NONE},
        IpCase{"ipv4_zone", "1.2.3.4%eth0", NONE},
        IpCase{"ipv6_upper_and_zero_run", "2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        IpCase{"ipv6_single_zero_group_stays", "2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
        IpCase{"ipv6_first_of_equal_runs", "0:0:1:0:0:1:0:0", "::1:0:0:1:0:0"},
        IpCase{"ipv6_longest_run_wins", "1:0:0:1:0:0:0:1", "1:0:0:1::1"},
        IpCase{"ipv6_run_at_end", "1:0:0:0:0:0:0:0", "1::"},
        IpCase{"ipv6_leading_zeros_dropped", "2001:0db8:00a0:0000:0000:0000:0000:0001",
               "2001:db8:a0::1"},
        IpCase{"ipv6_overlong_compression", "2001:db8::1:0:0:0", "2001:db8:0:0:1::"},
        IpCase{"ipv6_unspecified", "::", "::"},
        IpCase{"ipv6_loopback", "0:0:0:0:0:0:0:1", "::1"},
        IpCase{"ipv6_compression_of_one_group", "1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        IpCase{"ipv6_trimmed", "  2001:db8::1 ", "2001:db8::1"},
        IpCase{"ipv6_zone_dropped", "FE80::1%eth0", "fe80::1"},
        IpCase{"ipv6_numeric_zone_dropped", "fe80:0:0:0:0:0:0:1%12", "fe80::1"},
        IpCase{"ipv6_empty_zone", "fe80::1%", NONE},
        IpCase{"ipv6_zone_with_space", "fe80::1%eth 0", NONE},
        IpCase{"ipv6_two_zones", "fe80::1%eth0%1", NONE},
        IpCase{"ipv6_non_ascii_zone", "fe80::1%\xBA" "eth0", NONE},
        IpCase{"ipv6_control_in_zone", "fe80::1%eth\x01", NONE},
        IpCase{"ipv6_mapped_written_in_hex", "::ffff:192.0.2.1", "::ffff:c000:201"},
        IpCase{"ipv6_embedded_ipv4_full", "64:ff9b:0:0:0:0:10.0.0.1", "64:ff9b::a00:1"},
        IpCase{"ipv6_embedded_ipv4_leading_zero", "::ffff:192.0.2.01", NONE},
        IpCase{"ipv6_embedded_ipv4_not_last", "::1.2.3.4:1", NONE},
        IpCase{"ipv6_two_compressions", "1::2::3", NONE},
        IpCase{"ipv6_triple_colon", "1:::2", NONE},
        IpCase{"ipv6_too_many_groups", "1:2:3:4:5:6:7:8:9", NONE},
        IpCase{"ipv6_compression_with_eight_groups", "1::2:3:4:5:6:7:8", NONE},
        IpCase{"ipv6_too_few_groups", "1:2:3:4:5:6:7", NONE},
        IpCase{"ipv6_five_digit_group", "12345::1", NONE},
        IpCase{"ipv6_leading_single_colon", ":1::2", NONE},
        IpCase{"ipv6_trailing_single_colon", "1::2:", NONE},
        IpCase{"ipv6_non_hex", "2001:db8::g", NONE},
        IpCase{"ipv6_brackets", "[2001:db8::1]", NONE},
        IpCase{"empty", "", NONE},
        IpCase{"white_space_only", " \t ", NONE},
        IpCase{"host_name", "example.com", NONE},
        IpCase{"garbage", "not an address", NONE},
        IpCase{"inner_nul", std::string("1.2.3.4\0", 8), NONE}),
    [](const testing::TestParamInfo<IpCase>& row) { return std::string(row.param.name); });
// clang-format on

}  // namespace
}  // namespace vorn::network_control
