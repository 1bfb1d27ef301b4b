/*
 * Sends library log output to the system log. The constructor opens it under the kept ident and
 * the destructor closes it. Records go out at a priority mapped from their level, and plain texts
 * go out at LOG_INFO.
 */
#include "core/app/wxLogSyslog.h"

#include <syslog.h>

wxLogSyslog::wxLogSyslog(const wxString& ident) : ident_(ident.utf8_string()) {
    openlog(ident_.c_str(), LOG_PID | LOG_CONS, LOG_DAEMON);
}

wxLogSyslog::~wxLogSyslog() { closelog(); }

// Message and Info both become LOG_INFO, while Status ranks above them as LOG_NOTICE. A level not
// listed, such as a custom one, also falls to LOG_INFO.
int wxLogSyslog::PriorityOf(wxLogLevel level) {
    switch (level) {
        case wxLOG_FatalError:
            return LOG_CRIT;
        case wxLOG_Error:
            return LOG_ERR;
        case wxLOG_Warning:
            return LOG_WARNING;
        case wxLOG_Message:
            return LOG_INFO;
        case wxLOG_Status:
            return LOG_NOTICE;
        case wxLOG_Info:
            return LOG_INFO;
        case wxLOG_Debug:
        case wxLOG_Trace:
            return LOG_DEBUG;
        default:
            return LOG_INFO;
    }
}

void wxLogSyslog::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) {
    // The text is passed as an argument to "%s", so a percent sign inside the message is printed
    // rather than read as a conversion.
    syslog(PriorityOf(level), "%s", msg.utf8_str().data());
}

void wxLogSyslog::DoLogText(const wxString& msg) { syslog(LOG_INFO, "%s", msg.utf8_str().data()); }
