#!/bin/sh
# Stands in for npm on a machine that cannot reach the registry.
echo "npm error code E404" >&2
echo "npm error 404 Not Found - GET https://registry.npmjs.org/esptool-js - Not found" >&2
exit 1
