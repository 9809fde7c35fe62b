// What the subcommands of the l0ctl program share: the stop request from a signal, the error
// and help output, and the node as its status channel shows it.
#ifndef L0CTLCLI_H
#define L0CTLCLI_H

#include <atomic>
#include <string>
#include <vector>

#include "L0ctlOutput.h"
#include "NodeChannels.h"
#include "NodeControlClient.h"

// The signal that asks the tool to end (SIGINT, SIGTERM, ...), 0 while none came; g_stop is the
// flag the goto loop polls.
extern std::atomic<int> g_signal;
extern std::atomic<bool> g_stop;

// The exit status after the signal `sig` ended the tool, as a shell reports it.
int SignalExit(int sig);
// "l0ctl: MSG" on standard error; L0CTL_FAIL.
int Fail(const std::string& msg);
// The reason and the synopsis on standard error; L0CTL_USAGE.
int Usage(const std::string& msg, const char* synopsis);
bool WantsHelp(const std::vector<std::string>& args);
int Help(const char* synopsis, const char* text);
// The node as the status channel shows it now; with `client`, whose record it then follows.
NodeView ReadNodeView(level0::NodeClient* client = nullptr);

// The class every driving subcommand connects as: operator, or autonomy after `--as autonomy`.
extern uint32_t g_commander_class;

// A control connection as g_commander_class; false with `err` in words.
bool ConnectCommander(level0::NodeControlClient& ctl, std::string& err);

int CmdGoto(const std::vector<std::string>& args);
int CmdTeleop(const std::vector<std::string>& args);

#endif
