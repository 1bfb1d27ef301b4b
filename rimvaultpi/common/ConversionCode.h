#pragma once
// What one conversion of a downloaded recording came to. The codes travel as int (the
// converter's parse(), the conversion command's execute(), the exit status of mp4tops), so
// their numbers never change.

namespace kiv {

enum ConversionCode : int {
    kConversionSucceeded = 0,
    kConversionFailed = 1,
    // The input was given up part-way (its tables or samples cannot be read as they claim), or
    // no converter could be made for it.
    kConversionAborted = 3,
};

}  // namespace kiv
