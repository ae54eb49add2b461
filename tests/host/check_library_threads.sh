#!/bin/sh
# Every thread of the library starts through plat::Thread (platform/sync.h),
# which keeps the library loaded until the thread has ended: no other thread
# start in the layers the library is built from (the platform's test helpers
# are not part of it).
#
#   check_library_threads.sh SOURCE_DIR
set -u
cd "$1" || exit 2
found=$(find driver ui config tools rsp transport platform \( -name '*.cpp' -o -name '*.h' \) \
            ! -path 'platform/*/testing/*' ! -path 'platform/*/sync.cpp' |
        sort | xargs grep -nE 'std::(thread|jthread|async)\b|\bpthread_create\b|\b(CreateThread|CreateRemoteThread|_beginthread|_beginthreadex)\b')
if [ -n "$found" ]; then
    echo "threads started outside plat::Thread:"
    echo "$found"
    exit 1
fi
echo "every thread of the library starts through plat::Thread"
