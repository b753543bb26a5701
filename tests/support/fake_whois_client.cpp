/*
 * Holds the single compiled copy of the mock's constructor, destructor and strict and nice
 * wrappers for the tests.
 */
#include "support/fake_whois_client.hpp"

namespace velloran::testing {

FakeWhoisClient::FakeWhoisClient() = default;
FakeWhoisClient::~FakeWhoisClient() = default;

}  // namespace velloran::testing

template class ::testing::StrictMock<velloran::testing::FakeWhoisClient>;
template class ::testing::NiceMock<velloran::testing::FakeWhoisClient>;
