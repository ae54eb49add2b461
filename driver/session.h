// The pieces of the session open and close that tests reach directly.
#pragma once

#include <string>

struct TcpAddr;

constexpr int SPLIT_OK = 0;
constexpr int SPLIT_NO_COLON = 1;
constexpr int SPLIT_HOST_TOO_LONG = 2;

// The protocol's reply time-out, the unit of its waits for the server, is
// 1000 ms. Tests that provoke time-outs set it for every session the process
// opens through this variable (whole milliseconds, kTestReplyTimeoutMinMs to
// kTestReplyTimeoutMaxMs); it is not set in normal use.
constexpr char kTestReplyTimeoutVariable[] = "QMX_GDB_TEST_REPLY_TIMEOUT_MS";
constexpr int kTestReplyTimeoutMinMs = 20;
constexpr int kTestReplyTimeoutMaxMs = 60000;
// The value of the variable's text; false when it is not such a number.
bool ParseTestReplyTimeout(const char* text, int* ms);

// Cuts "host:port" at its first ":" into the address record.
int SplitHostPort(const std::string& text, TcpAddr* address);

// The command after the first "monitor " (with its blank) of the text with
// A to Z lowered, leading blanks and tabs removed; false when there is none.
bool ExtractMonitorCommand(const std::string& text, std::string* command);

// Forgets every breakpoint of the table; nothing is sent to the target.
void ClearBreakpointTable();

// Sends the initialisation script's monitor commands: 0 when all went
// through, 1 at the first failure.
int SendInitCommands();
