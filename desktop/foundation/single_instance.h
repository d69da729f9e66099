// One desktop program per user: the first instance listens on an abstract Unix socket named after the
// effective user id; a later start of the same user asks it to show its window ("r") and ends.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <functional>
#include <string>

// The socket's abstract name, without the leading zero byte: "orvelline-quil-<uid>".
std::string SingleInstanceName(uid_t uid);

// Fills `addr` with the abstract address of `uid`'s instance and returns the length to pass to bind
// and connect: the family, the leading zero byte and the name, no terminating zero.
socklen_t SingleInstanceAddress(uid_t uid, sockaddr_un& addr);

// True when this process is to go on (it is the first instance, or no running instance of the same
// user could be reached); false when an instance of this user runs and was reached, and, with `raise`,
// asked to show its window. A first instance keeps a listener thread that queues `activate` on the
// application object whenever a later start asks for it.
bool StartSingleInstance(std::function<void()> activate, bool raise);

// Stops and joins the listener and closes its descriptors. Harmless when nothing was started, and
// when called twice.
void StopSingleInstance();

// The listener thread's body: serves `listenFd` until `stopFd` (the stop pipe's read end) wakes.
void InstanceListenerMain(int listenFd, int stopFd, std::function<void()> activate);
