#pragma once
// One conversion of a downloaded recording as a command: made from a conversion message, run at
// once on the calling thread (the plug-in's worker), destroyed right after. Destroying the
// command destroys its converter, which closes the converter's output file.

#include <exception>
#include <memory>
#include <utility>

#include "rimvaultpi/common/ConversionCode.h"
#include "rimvaultpi/synclayer/ICommand.h"
#include "rimvaultpi/synclayer/Message.h"
#include "rimvaultpi/synclayer/Poster.h"

namespace kivsvr::rimvault {

// Converter: constructible from (const Message&, Poster) with `int parse()`, which returns a
// kiv::ConversionCode.
template <typename Converter>
class VideoContainerConverterCommand : public ICommand {
  public:
    VideoContainerConverterCommand(const Message& message, Poster poster) {
        try {
            converter_ = std::make_unique<Converter>(message, std::move(poster));
        } catch (const std::exception&) {
            converter_.reset();  // execute() then answers kConversionAborted
        }
    }

    // Runs the conversion to its end: its result, or kConversionAborted when no converter could
    // be made. An exception never leaves the command (it would end the worker thread): it
    // counts as kConversionFailed.
    int execute() override {
        if (!converter_) return kiv::kConversionAborted;
        try {
            return converter_->parse();
        } catch (const std::exception&) {
            return kiv::kConversionFailed;
        }
    }

    // A conversion, once started, runs to its end.
    int cancel() override { return 0; }

    // The converter, to read its results after execute(); null when none could be made.
    Converter* converter() { return converter_.get(); }

  private:
    std::unique_ptr<Converter> converter_;
};

}  // namespace kivsvr::rimvault
