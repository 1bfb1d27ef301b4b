#pragma once
// How the plug-in's logic sends a document: a callable that posts the compact text of an XML
// document (XmlWriter's text) with the given routing flags.

#include <functional>
#include <string>

namespace kivsvr::rimvault {

using Poster = std::function<void(const std::string&, unsigned long)>;

}  // namespace kivsvr::rimvault
