# make        build everything (needs the packages of scripts/bootstrap)
# make test   install what is missing, build, run every test
# make demo   install what is missing, build, run the demo session (stdio)
# make demo-http  the same session over streamable HTTP
# make fuzz   fuzz every parser for FUZZ_SECONDS (default 60) each
# make deb    build the server and pack build/velloranapi-mcp_<version>_amd64.deb
BUILD   ?= build
CMAKE_FLAGS ?=
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build configure test demo demo-http bootstrap clean sanitize sanitize-thread check-sanitizers fuzz deb

all: build

bootstrap:
	bash scripts/bootstrap

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: configure
	ninja -C $(BUILD) -j $(JOBS)

test: bootstrap
	$(MAKE) build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

deb: bootstrap configure
	ninja -C $(BUILD) -j $(JOBS) deb

demo: bootstrap
	$(MAKE) build
	bash scripts/demo $(BUILD)

demo-http: bootstrap
	$(MAKE) build
	bash scripts/demo $(BUILD) http

# make sanitize SANITIZE=address,undefined   (or SANITIZE=thread): every test
# (the fuzz targets replay their seeds through the plain driver; no benchmarks)
sanitize:
	$(MAKE) test BUILD=build-$(subst $(comma),-,$(SANITIZE)) \
	  CMAKE_FLAGS="-DSANITIZE=$(SANITIZE) -DCMAKE_CXX_COMPILER=clang++ -DVELLORAN_LIBFUZZER=OFF -DVELLORAN_BENCH=OFF"

# make sanitize-thread: the suites about concurrency (worker pool, stdio and
# HTTP shutdown, fan-out, caches, limiters, replay stores, the Redis client and
# the shared stores) under the thread sanitizer, building only what they need.
TSAN_SUITES := unit_core unit_mcp unit_cache unit_ratelimit unit_tools unit_lowbalance unit_oauth2 unit_http unit_redis unit_store
sanitize-thread: bootstrap
	cmake -S . -B build-thread -G Ninja -DSANITIZE=thread -DCMAKE_CXX_COMPILER=clang++
	ninja -C build-thread -j $(JOBS) $(TSAN_SUITES) velloranapi-mcp velloranapi-sim
	cd build-thread && ctest --output-on-failure -j $(JOBS) -R '^($(subst $(space),|,$(TSAN_SUITES))|e2e)$$'

# make check-sanitizers: what CI runs after `make test`.
check-sanitizers:
	$(MAKE) sanitize SANITIZE=address,undefined
	$(MAKE) sanitize-thread

comma := ,
space := $(subst ,, )

fuzz: bootstrap
	bash scripts/fuzz build-fuzz

clean:
	rm -rf $(BUILD)
