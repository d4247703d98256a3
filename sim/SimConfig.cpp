// Reads halvyn-sim's XML configuration:
//
//   <HalvynSim>
//     <Listen address="127.0.0.1" port="22609"/>
//     <User name="admin" password="admin"/>
//     <Camera id="1" name="Lobby" enabled="true" format="5" quality="75"
//             width="1280" height="720" frameRate="25" mediaFile="media/h264.264"
//             startMidGop="false" burst="1"/>
//   </HalvynSim>
//
// A relative mediaFile is taken relative to the configuration file's folder.
#include "sim/Simulator.h"

#include <tinyxml2.h>

#include <set>

namespace halvyn {
namespace {

// Returns the directory part of a path, for resolving relative media files: "sim.xml" gives ".",
// "/sim.xml" gives "/" and "conf/sim.xml" gives "conf", so there "media/a.264" becomes
// "conf/media/a.264".
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Fills `camera` from one <Camera> element. An absent attribute leaves the field as SimCamera sets
// it, and a present but unparsable one fails with a message naming the camera. The id is read
// first because it is the only required attribute and it names the camera in those messages.
bool ReadCamera(const tinyxml2::XMLElement* e, const std::string& folder, SimCamera& camera,
                std::string& error) {
  unsigned id = 0;
  if (e->QueryUnsignedAttribute("id", &id) != tinyxml2::XML_SUCCESS) {
    error = "Camera without a numeric id (line " + std::to_string(e->GetLineNum()) + ")";
    return false;
  }
  camera.id = id;
  const std::string where = "camera " + std::to_string(id);
  if (const char* name = e->Attribute("name")) camera.name = name;
  struct BoolField {
    const char* name;
    bool* value;
  };
  // Presence is checked before the query, since the query also fails on a missing attribute, and a
  // missing one must not be an error here.
  for (BoolField f :
       {BoolField{"enabled", &camera.enabled}, BoolField{"startMidGop", &camera.startMidGop}}) {
    if (e->Attribute(f.name) != nullptr &&
        e->QueryBoolAttribute(f.name, f.value) != tinyxml2::XML_SUCCESS) {
      error = where + ": " + f.name + " must be true or false";
      return false;
    }
  }
  struct IntField {
    const char* name;
    std::int32_t* value;
  };
  for (IntField f : {IntField{"format", &camera.format}, IntField{"quality", &camera.quality},
                     IntField{"width", &camera.width}, IntField{"height", &camera.height}}) {
    if (e->Attribute(f.name) != nullptr &&
        e->QueryIntAttribute(f.name, f.value) != tinyxml2::XML_SUCCESS) {
      error = where + ": " + f.name + " must be an integer";
      return false;
    }
  }
  // The negated range test also rejects any value for which both comparisons are false, such as
  // NaN.
  if (e->Attribute("frameRate") != nullptr &&
      (e->QueryDoubleAttribute("frameRate", &camera.frameRate) != tinyxml2::XML_SUCCESS ||
       !(camera.frameRate > 0.0 && camera.frameRate <= 1000.0))) {
    error = where + ": frameRate must be a number above 0 and up to 1000";
    return false;
  }
  // The burst is read into a local first, so a value outside 1 to 1000 never reaches the camera.
  if (e->Attribute("burst") != nullptr) {
    unsigned burst = 0;
    if (e->QueryUnsignedAttribute("burst", &burst) != tinyxml2::XML_SUCCESS || burst < 1 ||
        burst > 1000) {
      error = where + ": burst must be a number of frames from 1 to 1000";
      return false;
    }
    camera.burst = burst;
  }
  if (const char* media = e->Attribute("mediaFile")) {
    std::string file = media;
    // An empty mediaFile stays empty, which leaves the camera without media, and an absolute path
    // is kept as written.
    if (!file.empty() && file[0] != '/') file = folder + "/" + file;
    camera.mediaFile = file;
  }
  return true;
}

}  // namespace

// Parses into a local SimConfig and moves it into `config` only after every element has passed, so
// a failed load leaves the caller's configuration untouched and `error` starts with the file's
// path.
bool LoadSimConfig(const std::string& path, SimConfig& config, std::string& error) {
  tinyxml2::XMLDocument doc;
  if (doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
    error = path + ": " + (doc.ErrorStr() ? doc.ErrorStr() : "cannot be read");
    return false;
  }
  const tinyxml2::XMLElement* root = doc.FirstChildElement("HalvynSim");
  if (root == nullptr) {
    error = path + ": the root element must be <HalvynSim>";
    return false;
  }
  SimConfig result;
  const std::string folder = FolderOf(path);
  // Only the first <Listen> is read, and without it or its attributes the SimConfig defaults
  // stand. Port 0 passes the check and lets the system choose the port.
  if (const tinyxml2::XMLElement* listen = root->FirstChildElement("Listen")) {
    if (const char* address = listen->Attribute("address")) result.listenAddress = address;
    if (listen->Attribute("port") != nullptr) {
      unsigned port = 0;
      if (listen->QueryUnsignedAttribute("port", &port) != tinyxml2::XML_SUCCESS || port > 65535) {
        error = path + ": Listen port must be a number from 0 to 65535";
        return false;
      }
      result.port = static_cast<std::uint16_t>(port);
    }
  }
  // Every <User> adds an account, and both attributes are required. A repeated name is kept as a
  // further entry.
  for (const tinyxml2::XMLElement* u = root->FirstChildElement("User"); u != nullptr;
       u = u->NextSiblingElement("User")) {
    const char* name = u->Attribute("name");
    const char* password = u->Attribute("password");
    if (name == nullptr || password == nullptr) {
      error =
          path + ": User needs name and password (line " + std::to_string(u->GetLineNum()) + ")";
      return false;
    }
    result.users.push_back(SimUser{name, password});
  }
  // Holds the ids seen so far, so a second camera with the same id fails the whole load instead of
  // shadowing the first.
  std::set<std::uint32_t> ids;
  for (const tinyxml2::XMLElement* c = root->FirstChildElement("Camera"); c != nullptr;
       c = c->NextSiblingElement("Camera")) {
    SimCamera camera;
    std::string message;
    if (!ReadCamera(c, folder, camera, message)) {
      error = path + ": " + message;
      return false;
    }
    if (!ids.insert(camera.id).second) {
      error = path + ": camera " + std::to_string(camera.id) + " is defined twice";
      return false;
    }
    result.cameras.push_back(std::move(camera));
  }
  config = std::move(result);
  return true;
}

}  // namespace halvyn
