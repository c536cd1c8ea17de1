# Sourced by the scripts that run the tests: sets `isolated` to the command prefix that runs a
# command in a new network namespace with only loopback up, or to nothing when the machine does
# not allow one (the tests pass on loopback either way), and says which.
isolated=()
if unshare -n sh -c 'ip link set lo up' 2>/dev/null; then
  isolated=(unshare -n sh -c 'ip link set lo up && exec "$@"' sh)
  echo "== tests run in a private network namespace (loopback only)"
else
  echo "== no private network namespace on this machine (unshare -n refused): tests run in its network, on loopback"
fi
