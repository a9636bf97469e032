#!/bin/sh
# Post-install step of the demo package: runs after every file is in place.
echo "demo installed; /usr/bin/demo says: $(/usr/bin/demo)"
