# Entry points: `make test` (dependencies, ASan+UBSan build, every test) and `make demo`.
JOBS ?= $(shell nproc)
CMAKE_COMMON = -DROBOT_SERIAL_PORT=$(CURDIR)/$(1)/ttySAC1
# cmake's builds are makes of their own; their directory lines are noise.
MAKEFLAGS += --no-print-directory

.PHONY: tail-perf
.PHONY: all deps test build release demo world-demo sim-perf ros-demo tsan arm deb bench perf fuzz fleet-demo fleet-bench bridge-perf format clean export-perf

all: build

deps:
	@tools/scripts/install-deps.sh

# The sanitizer builds: optimised as the robot runs it, with line tables (-g1), which is all that
# a sanitizer's report needs; full debug information (-g) cost about a third of the compile time.
SAN_FLAGS = -O2 -g1 -DNDEBUG
SAN_CMAKE = -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(SAN_FLAGS)" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$(SAN_FLAGS)"

# Tests run against AddressSanitizer + UBSan.
build: deps
	@cmake -S . -B build $(SAN_CMAKE) -DROBOT_SANITIZE=address,undefined \
	  $(call CMAKE_COMMON,build) >/dev/null
	@cmake --build build -j$(JOBS)

test: build
	cd build && ctest --output-on-failure -j$(JOBS)

# The threaded node under ThreadSanitizer: only the tests labelled tsan and what they start.
# Four stay out: ThreadSanitizer delivers asynchronous signals itself, at points of its choosing
# and at most one pending instance of each, so a flood of one signal is coalesced, a fatal
# signal's stop frame can come late, and a stop signal to a thread held in a write is not
# handled until the write returns. They count or time signals, not races, and run in
# `make test`.
TSAN_LEFT_OUT = NodeProcess\.(FatalSignalsEndTheNodeAfterOneStopFrame|ReportLinesOfASignalFloodAreBoundedAndSummed|ALineSetToWaitForABytePerReadStallsNothing|AStopEndsTheNodeWhileSomethingOutsideHoldsItsLoop)
tsan: deps
	@cmake -S . -B build-tsan $(SAN_CMAKE) -DROBOT_SANITIZE=thread \
	  $(call CMAKE_COMMON,build-tsan) >/dev/null
	@cmake --build build-tsan -j$(JOBS) --target tsan_tests
	cd build-tsan && ctest --output-on-failure -j$(JOBS) -L tsan -E '$(TSAN_LEFT_OUT)'

# Plain optimised build used by the demo, the benchmarks and the performance harness.
release: deps
	@cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release -DROBOT_BUILD_TESTS=ON -DROBOT_BUILD_BENCH=ON \
	  $(call CMAKE_COMMON,build-rel) >/dev/null
	@cmake --build build-rel -j$(JOBS)

# The demo configures build-rel/ without tests and benchmarks and builds only the programs it
# runs; each stage ends with one line and its time, a build's output shows only when it fails.
DEMO_PROGRAMS = motion_sim level0_node l0ctl
demo:
	@tools/scripts/stage.sh --show dependencies tools/scripts/install-deps.sh
	@tools/scripts/stage.sh configure cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release \
	  -DROBOT_BUILD_TESTS=OFF -DROBOT_BUILD_BENCH=OFF $(call CMAKE_COMMON,build-rel)
	@tools/scripts/stage.sh build cmake --build build-rel -j$(JOBS) --target $(DEMO_PROGRAMS)
	@tools/scripts/stage.sh --show run tools/scripts/demo.sh build-rel

# The simulated robot in a world (tools/sim/worlds/room.world): goals beyond a table's edge and
# a box, where it stops by itself; the node's reports and an SVG of the world with the true path
# (docs/SIMULATOR.md). In private namespaces: it starts a node.
world-demo:
	@tools/scripts/stage.sh --show dependencies tools/scripts/install-deps.sh
	@tools/scripts/stage.sh configure cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release \
	  -DROBOT_BUILD_TESTS=OFF -DROBOT_BUILD_BENCH=OFF $(call CMAKE_COMMON,build-rel)
	@tools/scripts/stage.sh build cmake --build build-rel -j$(JOBS) --target $(DEMO_PROGRAMS)
	tools/scripts/private-ipc.sh tools/scripts/world-demo.sh build-rel

# The robot on ROS 2's wire: motion_sim, the node and l0ros, with the project's own ROS 2 peer
# sending a goal_pose and printing odom (docs/ROS2.md). In private namespaces: it starts a node.
ROS_DEMO_PROGRAMS = motion_sim level0_node l0ros ros_peer
ros-demo:
	@tools/scripts/stage.sh --show dependencies tools/scripts/install-deps.sh
	@tools/scripts/stage.sh configure cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release \
	  -DROBOT_BUILD_TESTS=OFF -DROBOT_BUILD_BENCH=OFF $(call CMAKE_COMMON,build-rel)
	@tools/scripts/stage.sh build cmake --build build-rel -j$(JOBS) --target $(ROS_DEMO_PROGRAMS)
	tools/scripts/private-ipc.sh tools/scripts/ros-demo.sh build-rel

# The robot live for Foxglove and Lichtblick: motion_sim in a room, the node and l0view with
# teleop, and a scripted viewer that prints what it receives (docs/LIVEVIEW.md); VIEW_HOLD=1
# keeps it up for a real viewer. In private namespaces: it starts a node.
.PHONY: view-demo view-perf
VIEW_DEMO_PROGRAMS = motion_sim level0_node l0view
view-demo:
	@tools/scripts/stage.sh --show dependencies tools/scripts/install-deps.sh
	@tools/scripts/stage.sh configure cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release \
	  -DROBOT_BUILD_TESTS=OFF -DROBOT_BUILD_BENCH=OFF $(call CMAKE_COMMON,build-rel)
	@tools/scripts/stage.sh build cmake --build build-rel -j$(JOBS) --target $(VIEW_DEMO_PROGRAMS)
	tools/scripts/private-ipc.sh tools/scripts/view-demo.sh build-rel

# l0view's latency from a frame to a client, its CPU and memory with 1 and 4 clients at the node's
# 50 Hz, and its memory beside a client that never reads for VIEW_STALL_SECONDS
# (docs/LIVEVIEW.md). In private namespaces: it starts a node.
VIEW_PERF_SECONDS ?= 60
VIEW_STALL_SECONDS ?= 600
view-perf:
	@tools/scripts/install-deps.sh
	@cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release $(call CMAKE_COMMON,build-rel) >/dev/null
	@cmake --build build-rel -j$(JOBS) --target $(VIEW_DEMO_PROGRAMS) l0ctl
	tools/scripts/private-ipc.sh tools/scripts/view-perf.sh build-rel $(VIEW_PERF_SECONDS) \
	  $(VIEW_STALL_SECONDS)

bench: release
	@for b in build-rel/bench/bench_*; do [ -x "$$b" ] && "$$b"; done; true

# The node against the simulator: frame delivery, command latency beside a minimal forwarder,
# staleness of the shared record, CPU and memory (docs/PERFORMANCE.md), and l0ros's odometry
# beside a plain DDS publisher (docs/ROS2.md). PERF_SECONDS per delivery run and for l0ros.
# Not beside `make test`: the node's channel names are global.
PERF_SECONDS ?= 60
perf: release
	build-rel/bench/perf_harness --seconds $(PERF_SECONDS)

# The record's tail taken apart (docs/PERFORMANCE.md): the pty's part and the node's, a busy
# reader; TAIL_CPUS pins it all to those cores (a small board), TAIL_ARGS e.g. --fifo.
TAIL_CPUS ?=
TAIL_ARGS ?=
tail-perf: release
	$(if $(TAIL_CPUS),taskset -c $(TAIL_CPUS)) tools/scripts/private-ipc.sh \
	  build-rel/bench/perf_tail $(TAIL_ARGS) 300

# Cross build for the robot (32-bit ARM); the tests run under qemu-arm with an armhf sysroot
# unpacked into build-arm/sysroot. Left out there: tests labelled ipc (real-time signals and
# shared semaphores do not keep their meaning across the emulator) and process (an emulated
# program cannot start another ARM program without binfmt_misc), which are not even built, the
# host's directory utilities and the performance harness. Optimised as the robot runs it, but
# without debug information, which only slows the cross build (a failure is debugged on the host).
ARM_SYSROOT = $(CURDIR)/build-arm/sysroot
arm:
	@tools/scripts/install-deps.sh arm
	@tools/scripts/arm-sysroot.sh $(ARM_SYSROOT)
	@cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/arm-linux-gnueabihf.cmake \
	  -DROBOT_ARM_SYSROOT=$(ARM_SYSROOT) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
	  >/dev/null
	@cmake --build build-arm -j$(JOBS)
	cd build-arm && ctest --output-on-failure -j$(JOBS) -LE '^(ipc|process)$$'

# The robot's Debian packages, robot-level0 and robot-level0-dev (docs/INSTALL.md): amd64 from a
# release build of its own whose node defaults to the controller's stable port name, and armhf
# the same way with the cross compiler when `make arm` has unpacked its sysroot.
DEB_CMAKE = -DCMAKE_BUILD_TYPE=Release -DROBOT_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr \
  -DROBOT_SERIAL_PORT=/dev/robot-controller
# Debian's hardening flags for the packages' programs, as dpkg-buildflags gives them for the
# architecture: fortify, the strong stack protector, relro with bind-now, PIE (the statically
# linked node is no PIE). The release build's own optimisation stays; no debug information.
# $(1): the Debian architecture. Expanded in the recipe, after install-deps brought dpkg-dev.
DEB_FLAGS = export DEB_HOST_ARCH=$(1) DEB_BUILD_MAINT_OPTIONS=hardening=+all \
  DEB_CFLAGS_MAINT_STRIP="-g -O2" DEB_CXXFLAGS_MAINT_STRIP="-g -O2"; \
  hardened=(-DCMAKE_C_FLAGS="$$(dpkg-buildflags --get CPPFLAGS) $$(dpkg-buildflags --get CFLAGS)" \
    -DCMAKE_CXX_FLAGS="$$(dpkg-buildflags --get CPPFLAGS) $$(dpkg-buildflags --get CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)" \
    -DCMAKE_SHARED_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)")
deb: SHELL := /bin/bash
deb:
	@tools/scripts/install-deps.sh
	@tools/scripts/install-deps.sh deb
	@$(call DEB_FLAGS,amd64); cmake -S . -B build-deb $(DEB_CMAKE) "$${hardened[@]}" >/dev/null
	@cmake --build build-deb -j$(JOBS)
	cd build-deb && cpack
	lintian build-deb/robot-level0_*_amd64.deb build-deb/robot-level0-dev_*_amd64.deb
	@if [ -d $(ARM_SYSROOT)/usr ]; then \
	  $(call DEB_FLAGS,armhf); \
	  cmake -S . -B build-deb-arm -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/arm-linux-gnueabihf.cmake \
	    -DROBOT_ARM_SYSROOT=$(ARM_SYSROOT) $(DEB_CMAKE) "$${hardened[@]}" >/dev/null && \
	  cmake --build build-deb-arm -j$(JOBS) && (cd build-deb-arm && cpack); \
	else echo "no armhf package: make arm first"; fi
	@ls -1 build-deb/*.deb $$(ls build-deb-arm/*.deb 2>/dev/null)

# motion_sim's CPU at 50 frames/s in a world of SIM_WALLS walls, standing and driving, beside
# empty space, and its bytes on the line by seed (docs/PERFORMANCE.md).
SIM_WALLS ?= 200
sim-perf: release
	build-rel/bench/perf_sim_world --seconds $(PERF_SECONDS) --walls $(SIM_WALLS)

# l0bridge's state and command latency beside mosquitto_pub/mosquitto_sub, and its CPU and
# memory at 10 Hz state (docs/PERFORMANCE.md). In private namespaces: it starts a node.
# l0rec export of a 16 MB recording (the recorder's default cap) made by the simulator's model:
# time and peak memory for each compression, and the sizes against the pcapng
# (docs/RECORDING.md).
export-perf: deps
	@cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release -DROBOT_BUILD_TESTS=ON -DROBOT_BUILD_BENCH=ON \
	  $(call CMAKE_COMMON,build-rel) >/dev/null
	@cmake --build build-rel -j$(JOBS) --target l0rec make_recording
	tools/scripts/export-perf.sh build-rel

bridge-perf: release
	tools/scripts/private-ipc.sh build-rel/bench/perf_bridge

# Under libFuzzer (clang), each for FUZZ_SECONDS: the bridge's command checker, and the serial
# frame assembler and decoders. New inputs go to build-fuzz/corpus-*, the seeds stay as they are.
FUZZ_SECONDS ?= 60
fuzz:
	@tools/scripts/install-deps.sh fuzz
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DROBOT_SANITIZE=address,undefined -DROBOT_FUZZ=ON -DROBOT_BUILD_TESTS=OFF >/dev/null
	@cmake --build build-fuzz -j$(JOBS) --target fuzz_command fuzz_link_frames
	@mkdir -p build-fuzz/corpus build-fuzz/corpus-link
	build-fuzz/bin/fuzz_command -max_total_time=$(FUZZ_SECONDS) -max_len=5000 \
	  build-fuzz/corpus tools/bridge/fuzz_seeds
	build-fuzz/bin/fuzz_link_frames -max_total_time=$(FUZZ_SECONDS) -max_len=256 \
	  build-fuzz/corpus-link tools/fuzz/link_seeds

# Three simulated robots, each a simulator, a node and a bridge in private namespaces, one
# broker, and the fleet view sending each a goto. Its own build: each robot's serial link lies
# in a directory that the robot's mount namespace makes private.
FLEET_BUILD = $(CURDIR)/build-fleet
fleet-demo: deps
	@cmake -S . -B build-fleet -DCMAKE_BUILD_TYPE=Release -DROBOT_BUILD_TESTS=OFF \
	  -DROBOT_SERIAL_PORT=$(FLEET_BUILD)/robot-link/ttySAC1 >/dev/null
	@cmake --build build-fleet -j$(JOBS) --target motion_sim level0_node l0bridge
	tools/scripts/fleet-demo.sh build-fleet

# N simulated robots on one broker, each in its namespaces as a user of its own, measured idle
# and under commands (docs/MQTT.md): `make fleet-bench N=50`; IDLE_S and COMMAND_S seconds.
N ?= 10
IDLE_S ?= 30
COMMAND_S ?= 30
fleet-bench: deps
	@cmake -S . -B build-fleet -DCMAKE_BUILD_TYPE=Release -DROBOT_BUILD_TESTS=OFF \
	  -DROBOT_SERIAL_PORT=$(FLEET_BUILD)/robot-link/ttySAC1 >/dev/null
	@cmake --build build-fleet -j$(JOBS) --target motion_sim level0_node l0bridge fleet_probe
	tools/scripts/fleet-bench.sh build-fleet $(N) $(IDLE_S) $(COMMAND_S)

format:
	clang-format -i $$(git ls-files '*.h' '*.cpp')

clean:
	rm -rf build build-tsan build-rel build-arm build-fuzz build-fleet build-deb build-deb-arm
