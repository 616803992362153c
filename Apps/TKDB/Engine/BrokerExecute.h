// The brokers, streams and ZooKeeper: kafka, amqp, nats, nsq and zookeeper.
// Execute, explore and test-connection branches, each building its client
// for the one call.
#pragma once

#include "TKDB/Engine/EngineRequest.h"

// The credential an AMQP connection logs in with when its user or password
// is empty (as user and as password). A setting of the application; it is
// never logged or shown.
zulvar::ZString AmqpDefaultCredential();
