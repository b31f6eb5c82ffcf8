// The handle interface's code for every cause the lower floors report.
#include <gtest/gtest.h>
#include <tavim/devices.h>

#include <iterator>

#include "devices/fault_codes.h"

namespace tavim {
namespace {

using platform::Fault;

TEST(FaultCodes, EveryFaultHasItsDocumentedCode) {
    struct Row {
        Fault fault;
        int code;
    };
    // In the enum's order, so a cause added without a row shows here.
    const Row rows[] = {
        {Fault::none, TAVIM_OK},
        {Fault::argument, TAVIM_E_ARGUMENT},
        {Fault::noTransport, TAVIM_E_NO_TRANSPORT},
        {Fault::notFound, TAVIM_E_NOT_FOUND},
        {Fault::busy, TAVIM_E_BUSY},
        {Fault::access, TAVIM_E_ACCESS},
        {Fault::settings, TAVIM_E_SETTINGS},
        {Fault::refused, TAVIM_E_REFUSED},
        {Fault::timedOut, TAVIM_E_TIMEOUT},
        {Fault::closed, TAVIM_E_CLOSED},
        {Fault::lost, TAVIM_E_CLOSED},
        {Fault::wrongKind, TAVIM_E_NOT_FOUND},
        {Fault::tooLarge, TAVIM_E_TOO_LARGE},
        {Fault::failed, TAVIM_E_SEND},
        {Fault::memory, TAVIM_E_MEMORY},
    };
    ASSERT_EQ(std::size(rows), static_cast<std::size_t>(platform::kFaultCount));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(static_cast<std::size_t>(rows[i].fault), i);
        EXPECT_EQ(codeOf(rows[i].fault), rows[i].code);
        // Only "nothing failed" reads as success.
        if (rows[i].fault != Fault::none) {
            EXPECT_LT(codeOf(rows[i].fault), 0);
        }
    }
}

}  // namespace
}  // namespace tavim
