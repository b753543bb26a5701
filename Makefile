# make        build everything (needs the packages of scripts/bootstrap)
# make test   install what is missing, build, run every test
# make demo   install what is missing, build, run the demo session (stdio)
# make demo-http  the same session over streamable HTTP
# make fuzz   fuzz every parser for FUZZ_SECONDS (default 60) each
BUILD   ?= build
CMAKE_FLAGS ?=
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build configure test demo demo-http bootstrap clean sanitize fuzz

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

demo: bootstrap
	$(MAKE) build
	bash scripts/demo $(BUILD)

demo-http: bootstrap
	$(MAKE) build
	bash scripts/demo $(BUILD) http

# make sanitize SANITIZE=address,undefined   (or SANITIZE=thread)
sanitize:
	$(MAKE) test BUILD=build-$(subst $(comma),-,$(SANITIZE)) CMAKE_FLAGS="-DSANITIZE=$(SANITIZE) -DCMAKE_CXX_COMPILER=clang++"

comma := ,

fuzz: bootstrap
	bash scripts/fuzz build-address-undefined

clean:
	rm -rf $(BUILD)
