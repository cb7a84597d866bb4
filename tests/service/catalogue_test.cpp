/*
 * Checks the catalogue at the path compiled in as VORN_SHIPPED_ENDPOINTS, both as raw JSON and
 * through network::load_endpoints.
 */
#include <gtest/gtest.h>

#include "file_ops.h"
#include "json_text.h"
#include "network.h"

namespace vorn {
namespace {

TEST(ShippedCatalogue, ListsTheMajorProvidersWithUsableNames) {
    const std::filesystem::path catalogue = VORN_SHIPPED_ENDPOINTS;
    const Json parsed = *parse_json(read_file(catalogue));
    EXPECT_GE(parsed["providers"].size(), 12u);
    const auto domains = network::load_endpoints(catalogue);
    EXPECT_GE(domains.size(), 30u);
    for (const auto& domain : domains) {
        // One character outside this set, a capital or a space for instance, fails the test and
        // prints the domain.
        EXPECT_EQ(domain.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-"), std::string::npos) << domain;
    }
}

}  // namespace
}  // namespace vorn
