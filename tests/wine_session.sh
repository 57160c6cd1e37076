#!/usr/bin/env bash
# Keeps one Wine server, and the processes of one Wine session, running for
# a whole test run under Wine.
#
#   wine_session.sh start|stop PREFIX WINESERVER WINE
#
# By default Wine's server ends as soon as no Wine program runs, and the
# next program starts it again, with the processes of a new session. With
# tests starting and ending at once, programs then hang at their start or
# fail without a word; and the session's processes, which outlive the
# program that started them, keep that test's output open to the end.
#
# start: ends any server of PREFIX that still runs, makes or updates the
# prefix (which takes seconds and talks on standard error), then starts a
# server that stays and the session under it, its output in a log file.
# stop: ends the server and every program of the prefix.
set -u
action=$1
export WINEPREFIX=$2 WINEDEBUG=-all
server=$3
wine=$4
log=wine_session.log

case $action in
  start)
    "$server" -k 2>/dev/null
    "$server" -w 2>/dev/null
    {
      "$wine" cmd.exe /c exit 0 && "$server" -w && "$server" -p && "$wine" cmd.exe /c exit 0
    } </dev/null >"$log" 2>&1 || {
      cat "$log"
      exit 1
    }
    ;;
  stop)
    "$server" -k && "$server" -w
    ;;
esac
